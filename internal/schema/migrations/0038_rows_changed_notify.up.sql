-- A control-plane process keeps answers read from these tables (the server
-- list, the container lists, the user look-up) until they change. Its own
-- writes tell it so; writes by anyone else (an installer, an admin's SQL, a
-- second control-plane process on the same database) are announced here. The
-- payload is empty on purpose: PostgreSQL folds a transaction's identical
-- notifications into one, delivered when it commits, so a heartbeat batch that
-- writes several of these tables sends one.
CREATE FUNCTION notify_rows_changed() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
    PERFORM pg_notify('rows_changed', '');
    RETURN NULL;
END
$$;

CREATE TRIGGER servers_rows_changed
    AFTER INSERT OR UPDATE OR DELETE OR TRUNCATE ON servers
    FOR EACH STATEMENT EXECUTE FUNCTION notify_rows_changed();
CREATE TRIGGER server_containers_rows_changed
    AFTER INSERT OR UPDATE OR DELETE OR TRUNCATE ON server_containers
    FOR EACH STATEMENT EXECUTE FUNCTION notify_rows_changed();
CREATE TRIGGER deployments_rows_changed
    AFTER INSERT OR UPDATE OR DELETE OR TRUNCATE ON deployments
    FOR EACH STATEMENT EXECUTE FUNCTION notify_rows_changed();
CREATE TRIGGER stacks_rows_changed
    AFTER INSERT OR UPDATE OR DELETE OR TRUNCATE ON stacks
    FOR EACH STATEMENT EXECUTE FUNCTION notify_rows_changed();
CREATE TRIGGER compose_files_rows_changed
    AFTER INSERT OR UPDATE OR DELETE OR TRUNCATE ON compose_files
    FOR EACH STATEMENT EXECUTE FUNCTION notify_rows_changed();
CREATE TRIGGER users_rows_changed
    AFTER INSERT OR UPDATE OR DELETE OR TRUNCATE ON users
    FOR EACH STATEMENT EXECUTE FUNCTION notify_rows_changed();
