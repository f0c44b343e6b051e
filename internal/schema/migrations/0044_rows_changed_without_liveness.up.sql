-- A transaction that queues a notification takes a database-wide lock when it
-- commits and holds it until its commit record is flushed, so every heartbeat
-- batch that notified waited for the commit of the one before. Heartbeats only
-- renew a server's liveness (status "online", its last heartbeat, resources,
-- the inventory's renewal) and, now and then, change an inventory; the process
-- that writes them keeps its own lists current and ignores what it notifies.
-- So the server rows notify only when something else than liveness changes
-- (a status other than "online" included), and inventories only for the rows
-- a statement really inserted, changed or deleted: a renewal or a replacement
-- with the same rows sends nothing.
DROP TRIGGER servers_rows_changed ON servers;
DROP TRIGGER server_containers_rows_changed ON server_containers;

-- The liveness columns of a server row, as the heartbeat statement writes them.
CREATE FUNCTION server_row_beyond_liveness(r servers) RETURNS JSONB
LANGUAGE sql IMMUTABLE AS $$
    SELECT to_jsonb(r) - ARRAY['status', 'last_heartbeat_at', 'last_resources',
                               'inventory_renewed_at', 'inventory_rows']
$$;

CREATE TRIGGER servers_rows_changed
    AFTER INSERT OR DELETE OR TRUNCATE ON servers
    FOR EACH STATEMENT EXECUTE FUNCTION notify_rows_changed();
-- Decided row by row before anything is queued: an update that renews only
-- liveness costs the comparison and nothing at its commit.
CREATE TRIGGER servers_rows_changed_beyond_liveness
    AFTER UPDATE ON servers
    FOR EACH ROW
    WHEN ((NEW.status IS DISTINCT FROM OLD.status AND NEW.status IS DISTINCT FROM 'online')
          OR server_row_beyond_liveness(NEW) IS DISTINCT FROM server_row_beyond_liveness(OLD))
    EXECUTE FUNCTION notify_rows_changed();

-- For statement triggers whose transition table (named changed) holds the rows
-- the statement really wrote.
CREATE FUNCTION notify_rows_changed_when_any() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
    IF EXISTS (SELECT 1 FROM changed) THEN
        PERFORM pg_notify('rows_changed', '');
    END IF;
    RETURN NULL;
END
$$;

CREATE TRIGGER server_containers_rows_inserted
    AFTER INSERT ON server_containers REFERENCING NEW TABLE AS changed
    FOR EACH STATEMENT EXECUTE FUNCTION notify_rows_changed_when_any();
CREATE TRIGGER server_containers_rows_updated
    AFTER UPDATE ON server_containers REFERENCING NEW TABLE AS changed
    FOR EACH STATEMENT EXECUTE FUNCTION notify_rows_changed_when_any();
CREATE TRIGGER server_containers_rows_deleted
    AFTER DELETE ON server_containers REFERENCING OLD TABLE AS changed
    FOR EACH STATEMENT EXECUTE FUNCTION notify_rows_changed_when_any();
CREATE TRIGGER server_containers_rows_truncated
    AFTER TRUNCATE ON server_containers
    FOR EACH STATEMENT EXECUTE FUNCTION notify_rows_changed();
