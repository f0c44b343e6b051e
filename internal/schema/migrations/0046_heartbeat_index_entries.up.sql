-- What a heartbeat writes beyond its rows, measured on a durable database: an
-- index entry or a foreign-key look-up per inventory row and per host sample
-- that no reader needs, and a new version of its server's row on another page.

-- The fleet container list filters images by a substring (ILIKE '%…%'), which
-- a b-tree cannot answer: the image index served no reader, yet every
-- inventory row cost an entry in it.
DROP INDEX idx_server_containers_image;
-- Readers look up one deployment's containers; a container without a
-- deployment (most of a fleet's) needs no entry.
DROP INDEX idx_server_containers_deployment_id;
CREATE INDEX idx_server_containers_deployment_id ON server_containers (deployment_id)
    WHERE deployment_id IS NOT NULL;

-- Host samples are read by server and time, which their unique index holds; the
-- surrogate key cost an index entry and a sequence step per sample.
ALTER TABLE server_metric_samples DROP COLUMN id;

-- Room on each page for the next version of a server row: a heartbeat's update
-- of its liveness then stays on the row's page (changing no indexed column),
-- adds no index entry, and the version it replaces is pruned without a vacuum.
ALTER TABLE servers SET (fillfactor = 50);

-- The inventory's foreign key looked its server up (and locked it) once per
-- row, fifty times a first inventory. The same check once per statement: every
-- server a statement writes rows of must exist, and is held against deletion
-- until the writer ends, as the key's look-up held it.
ALTER TABLE server_containers DROP CONSTRAINT server_containers_server_id_fkey;

CREATE FUNCTION check_inventory_servers() RETURNS trigger
LANGUAGE plpgsql AS $$
DECLARE
    missing UUID;
BEGIN
    PERFORM 1 FROM servers s WHERE s.id IN (SELECT DISTINCT server_id FROM changed)
        FOR KEY SHARE OF s;
    SELECT c.server_id INTO missing FROM changed c
     WHERE NOT EXISTS (SELECT 1 FROM servers s WHERE s.id = c.server_id) LIMIT 1;
    IF FOUND THEN
        RAISE foreign_key_violation USING
            MESSAGE = 'insert or update on table "server_containers" violates foreign key '
                      'constraint "server_containers_server_id_fkey"',
            DETAIL = format('Key (server_id)=(%s) is not present in table "servers".', missing),
            CONSTRAINT = 'server_containers_server_id_fkey', TABLE = 'server_containers';
    END IF;
    RETURN NULL;
END
$$;

CREATE TRIGGER server_containers_servers_exist_on_insert
    AFTER INSERT ON server_containers REFERENCING NEW TABLE AS changed
    FOR EACH STATEMENT EXECUTE FUNCTION check_inventory_servers();
CREATE TRIGGER server_containers_servers_exist_on_update
    AFTER UPDATE ON server_containers REFERENCING NEW TABLE AS changed
    FOR EACH STATEMENT EXECUTE FUNCTION check_inventory_servers();

-- The key's cascade: a deleted server takes its inventory with it, as it takes
-- its container samples.
CREATE OR REPLACE FUNCTION delete_container_samples_of_servers() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
    DELETE FROM container_metric_samples m USING gone g WHERE m.server_id = g.id;
    DELETE FROM server_containers c USING gone g WHERE c.server_id = g.id;
    RETURN NULL;
END
$$;
