-- The inventory's check that its servers exist looked every written row's
-- server up again after locking the distinct ones: fifty look-ups and a
-- second pass over the statement's rows for a first inventory, a fifth of
-- the insert's time. The servers are now locked once each, and only when one
-- of them was not there is the missing one looked for.
CREATE OR REPLACE FUNCTION check_inventory_servers() RETURNS trigger
LANGUAGE plpgsql AS $$
DECLARE
    ids UUID[];
    held BIGINT;
    missing UUID;
BEGIN
    SELECT array_agg(DISTINCT server_id) INTO ids FROM changed;
    IF ids IS NULL THEN
        RETURN NULL;
    END IF;
    SELECT count(*) INTO held
      FROM (SELECT 1 FROM servers s WHERE s.id = ANY (ids) FOR KEY SHARE OF s) k;
    IF held < cardinality(ids) THEN
        SELECT x INTO missing FROM unnest(ids) x
         WHERE NOT EXISTS (SELECT 1 FROM servers s WHERE s.id = x) LIMIT 1;
        RAISE foreign_key_violation USING
            MESSAGE = 'insert or update on table "server_containers" violates foreign key '
                      'constraint "server_containers_server_id_fkey"',
            DETAIL = format('Key (server_id)=(%s) is not present in table "servers".', missing),
            CONSTRAINT = 'server_containers_server_id_fkey', TABLE = 'server_containers';
    END IF;
    RETURN NULL;
END
$$;
