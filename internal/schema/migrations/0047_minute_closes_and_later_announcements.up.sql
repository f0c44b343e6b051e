-- The alert evaluator reads the buckets its slice has not filled yet from the
-- samples themselves, at every pass until they are filled: with closes at a
-- bucket's end and a minute's grace, one to six minutes of samples a pass,
-- each sample read three or four times over. A close now ends at a minute: a
-- bucket is filled a minute at a time (its rollup row holds the minutes closed
-- so far, to which readers add the samples from their slice's mark on), and a
-- pass reads the samples of the last minute or so. Nothing of the protocol
-- needs a close to end where a bucket ends: writers still add what falls
-- before the newest close themselves, and the fill the rest of each close's
-- span, both into the sample's own bucket.
CREATE OR REPLACE FUNCTION close_container_metric_buckets(before TIMESTAMPTZ, patience INTERVAL)
RETURNS TIMESTAMPTZ
LANGUAGE plpgsql AS $$
DECLARE
    closed TIMESTAMPTZ;
BEGIN
    -- The snapshot kept must be taken after the lock is held, which only a
    -- statement's own snapshot is.
    IF current_setting('transaction_isolation') <> 'read committed' THEN
        RAISE EXCEPTION 'container metric buckets are closed at READ COMMITTED only';
    END IF;
    SELECT max(hi) INTO closed FROM container_metric_closes;
    before := date_bin('1 minute', before, TIMESTAMPTZ '2000-01-01 00:00:00+00');
    IF before <= closed THEN RETURN closed; END IF;
    PERFORM set_config('lock_timeout', (extract(epoch FROM patience) * 1000)::bigint::text, true);
    BEGIN
        PERFORM pg_advisory_xact_lock(container_metric_close_lock());
    EXCEPTION WHEN lock_not_available THEN
        RETURN closed;
    END;
    PERFORM set_config('lock_timeout', '0', true);
    SELECT max(hi) INTO closed FROM container_metric_closes;
    IF before <= closed THEN RETURN closed; END IF;
    INSERT INTO container_metric_closes (hi, lo, snap) VALUES (before, closed, pg_current_snapshot());
    RETURN before;
END
$$;

-- The heartbeat writers' transactions queue no notification of their own (its
-- commit would take the database-wide notify lock, and a fleet's first
-- inventories arrive as hundreds of such commits a second): they set
-- vl.rows_changed to 'later' and announce what they changed after they have
-- committed, a few times a second at most, in a transaction of nothing else.
CREATE OR REPLACE FUNCTION notify_rows_changed() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
    IF current_setting('vl.rows_changed', true) IS DISTINCT FROM 'later' THEN
        PERFORM pg_notify('rows_changed', '');
    END IF;
    RETURN NULL;
END
$$;

CREATE OR REPLACE FUNCTION notify_rows_changed_when_any() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
    IF current_setting('vl.rows_changed', true) IS DISTINCT FROM 'later'
       AND EXISTS (SELECT 1 FROM changed) THEN
        PERFORM pg_notify('rows_changed', '');
    END IF;
    RETURN NULL;
END
$$;

-- A container sample cost an entry in a key of server, container and time: a
-- heartbeat's fifty landed on fifty pages of the index across the whole
-- fleet's key range (a page split or a full-page image in the WAL for many of
-- them), and the index grew about as large as the samples. Keyed by server
-- and time instead, a heartbeat's samples share one key: one deduplicated
-- entry on one page. A container's samples are read through its server's
-- (adjacent in the table, one heartbeat's rows on a page or two). A replayed
-- heartbeat is told by its host sample, whose own key (server and time) stays
-- unique: its container samples are written only when its host sample is.
DROP INDEX idx_container_metric_samples_container_time;
CREATE INDEX idx_container_metric_samples_server_time
    ON container_metric_samples (server_id, recorded_at);
