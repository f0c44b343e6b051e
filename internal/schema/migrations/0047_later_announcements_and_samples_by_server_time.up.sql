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
