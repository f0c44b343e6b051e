-- The fill counts a sample when its writer is visible in the snapshot of the
-- close that closed its bucket. A row written in a subtransaction (a savepoint,
-- an exception block) carries the subtransaction's id, which a snapshot never
-- lists as running: its writer could count it as late and the fill count it
-- again. Such writes are refused here; one row of each statement tells, since
-- every row of a statement carries the same id.
CREATE OR REPLACE FUNCTION roll_up_closed_container_samples() RETURNS trigger
LANGUAGE plpgsql AS $$
DECLARE
    closed TIMESTAMPTZ;
    writer XID;
BEGIN
    IF current_setting('transaction_isolation') <> 'read committed' THEN
        RAISE EXCEPTION 'container metric samples are written at READ COMMITTED only';
    END IF;
    SELECT s.xmin INTO writer
      FROM (SELECT * FROM added LIMIT 1) a
      JOIN container_metric_samples s
        ON s.server_id = a.server_id AND s.container_id = a.container_id
       AND s.recorded_at = a.recorded_at;
    IF FOUND AND writer::text::bigint <> pg_current_xact_id()::text::bigint % 4294967296 THEN
        RAISE EXCEPTION 'container metric samples are written outside subtransactions only';
    END IF;
    PERFORM pg_advisory_xact_lock_shared(container_metric_close_lock());
    SELECT max(hi) INTO closed FROM container_metric_closes;
    IF EXISTS (SELECT 1 FROM added WHERE recorded_at < closed) THEN
        EXECUTE 'INSERT INTO container_metric_rollups AS r '
                || container_metric_rollup_select('SELECT * FROM added WHERE recorded_at < $1')
                || container_metric_rollup_merge()
        USING closed;
        INSERT INTO container_metric_late AS l
        SELECT DISTINCT server_id, container_id FROM added WHERE recorded_at < closed
        ON CONFLICT (server_id, container_id) DO UPDATE SET container_id = excluded.container_id;
    END IF;
    RETURN NULL;
END
$$;
