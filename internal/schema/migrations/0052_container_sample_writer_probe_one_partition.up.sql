-- The writers' trigger probes one row of each statement for the id that wrote
-- it. As a join with the transition table, its plan set up a scan of every
-- partition's index each time it ran, of which one was used. With the row's
-- key read first, the probe names its server, and the partitions it cannot be
-- in are dropped before their scans are set up. Otherwise as before.
CREATE OR REPLACE FUNCTION roll_up_closed_container_samples() RETURNS trigger
LANGUAGE plpgsql AS $$
DECLARE
    closed TIMESTAMPTZ;
    writer XID;
    sid UUID;
    cid TEXT;
    taken TIMESTAMPTZ;
BEGIN
    IF current_setting('transaction_isolation') <> 'read committed' THEN
        RAISE EXCEPTION 'container metric samples are written at READ COMMITTED only';
    END IF;
    SELECT server_id, container_id, recorded_at INTO sid, cid, taken FROM added LIMIT 1;
    IF FOUND THEN
        SELECT s.xmin INTO writer
          FROM container_metric_samples s
         WHERE s.server_id = sid AND s.container_id = cid AND s.recorded_at = taken;
        IF FOUND AND writer::text::bigint <> pg_current_xact_id()::text::bigint % 4294967296 THEN
            RAISE EXCEPTION 'container metric samples are written outside subtransactions only';
        END IF;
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
