-- An unchanged inventory is renewed on its server's row, not on each of its
-- container rows: readers take the later of the row's and the server's time.
-- inventory_rows is the row count the heartbeat writers stored last (NULL
-- when another path wrote the inventory), so a renewal can tell that the rows
-- it vouches for are still there.
ALTER TABLE servers
    ADD COLUMN inventory_renewed_at TIMESTAMPTZ,
    ADD COLUMN inventory_rows INTEGER;

-- The foreign key from container samples to their server cost a look-up per
-- inserted sample (fifty a heartbeat). A trigger that runs only when servers
-- are deleted removes their samples instead, as the cascade did; the
-- heartbeat write inserts samples only for a server row it holds locked. No
-- read uses the surrogate key either (a sample is its server, container and
-- time), so it goes too.
ALTER TABLE container_metric_samples DROP CONSTRAINT container_metric_samples_server_id_fkey;
ALTER TABLE container_metric_samples DROP COLUMN id;

CREATE FUNCTION delete_container_samples_of_servers() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
    DELETE FROM container_metric_samples m USING gone g WHERE m.server_id = g.id;
    RETURN NULL;
END
$$;

CREATE TRIGGER servers_delete_container_samples
    AFTER DELETE ON servers REFERENCING OLD TABLE AS gone
    FOR EACH STATEMENT EXECUTE FUNCTION delete_container_samples_of_servers();
