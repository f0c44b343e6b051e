-- A heartbeat's update of its server row names the liveness columns only
-- (status, last heartbeat, resources, the inventory's renewal), yet the row
-- trigger that tells whether anything beyond them changed was evaluated for
-- every such update: the old and the new row turned into JSON and compared,
-- twenty times the cost of the update itself. A trigger bound to columns is
-- not even considered for an update that names none of them, so the
-- comparison now runs only for updates that name a column beyond liveness,
-- and a status leaving "online" has a trigger of its own. A column added to
-- servers later must join the second list (a store test checks that it does).
DROP TRIGGER servers_rows_changed_beyond_liveness ON servers;

CREATE TRIGGER servers_rows_changed_status
    AFTER UPDATE OF status ON servers
    FOR EACH ROW
    WHEN (NEW.status IS DISTINCT FROM OLD.status AND NEW.status IS DISTINCT FROM 'online')
    EXECUTE FUNCTION notify_rows_changed();

CREATE TRIGGER servers_rows_changed_beyond_liveness
    AFTER UPDATE OF id, name, hostname, os, arch, agent_version, agent_token_hash, enrolled_by,
                    created_at, removed_at ON servers
    FOR EACH ROW
    WHEN (server_row_beyond_liveness(NEW) IS DISTINCT FROM server_row_beyond_liveness(OLD))
    EXECUTE FUNCTION notify_rows_changed();
