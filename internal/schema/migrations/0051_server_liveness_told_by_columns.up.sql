-- Every heartbeat updates its server's row, and the row trigger's condition
-- that tells a liveness renewal from any other change is evaluated on each
-- of those updates. It compared the rows as JSON documents (each row turned
-- into one, twice, through a SQL function): a tenth of the heartbeat
-- statement's time. The same condition over the columns themselves: every
-- column but the liveness ones. A column added to servers must be added
-- here too (a store test updates each column and expects the notice).
DROP TRIGGER servers_rows_changed_beyond_liveness ON servers;
CREATE TRIGGER servers_rows_changed_beyond_liveness
    AFTER UPDATE ON servers
    FOR EACH ROW
    WHEN ((NEW.status IS DISTINCT FROM OLD.status AND NEW.status IS DISTINCT FROM 'online')
          OR (NEW.id, NEW.name, NEW.hostname, NEW.os, NEW.arch, NEW.agent_version,
              NEW.agent_token_hash, NEW.enrolled_by, NEW.created_at, NEW.removed_at)
             IS DISTINCT FROM
             (OLD.id, OLD.name, OLD.hostname, OLD.os, OLD.arch, OLD.agent_version,
              OLD.agent_token_hash, OLD.enrolled_by, OLD.created_at, OLD.removed_at))
    EXECUTE FUNCTION notify_rows_changed();

DROP FUNCTION server_row_beyond_liveness(servers);
