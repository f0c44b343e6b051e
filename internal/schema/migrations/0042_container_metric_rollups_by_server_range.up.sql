-- The alert evaluator reads the rollups a slice of the fleet at a time (the
-- servers whose ids share the top five bits of their first byte). In one
-- table laid out in time order, a slice's buckets lie on nearly every page of
-- their time, so each slice would read the pages of all the others; one
-- partition per slice holds a slice's buckets together, and a slice's reads
-- and the moves of its window rows touch its own pages only.
ALTER TABLE container_metric_rollups RENAME TO container_metric_rollups_unsliced;
ALTER INDEX container_metric_rollups_pkey RENAME TO container_metric_rollups_unsliced_pkey;
ALTER INDEX idx_container_metric_rollups_bucket RENAME TO idx_container_metric_rollups_unsliced_bucket;

CREATE TABLE container_metric_rollups (
    LIKE container_metric_rollups_unsliced INCLUDING DEFAULTS INCLUDING CONSTRAINTS
) PARTITION BY RANGE (server_id);

DO $$
DECLARE
    k INT;
BEGIN
    FOR k IN 0..31 LOOP
        EXECUTE format(
            'CREATE TABLE container_metric_rollups_%s PARTITION OF container_metric_rollups '
            'FOR VALUES FROM (%L) TO (%s) WITH (fillfactor = 70)',
            lpad(k::text, 2, '0'),
            lpad(to_hex(k * 8), 2, '0') || '000000-0000-0000-0000-000000000000',
            CASE WHEN k = 31 THEN 'MAXVALUE'
                 ELSE quote_literal(lpad(to_hex((k + 1) * 8), 2, '0')
                                    || '000000-0000-0000-0000-000000000000') END);
    END LOOP;
END
$$;

ALTER TABLE container_metric_rollups ADD PRIMARY KEY (server_id, container_id, bucket);
-- The pass reads the buckets of its window; retention drops the old ones.
CREATE INDEX idx_container_metric_rollups_bucket ON container_metric_rollups (bucket);

INSERT INTO container_metric_rollups SELECT * FROM container_metric_rollups_unsliced;
DROP TABLE container_metric_rollups_unsliced;
