-- A heartbeat that carries a whole inventory asks whether its server has any
-- inventory row stored yet (when none is, the list is inserted as it is).
-- Asked inside the heartbeat statement, the question was planned with that
-- statement: once per writer connection, and kept until the statement is
-- planned again. A new fleet's writers plan it while the inventory table is
-- still empty, and the planner then prefers to hash the server of every
-- stored row, once per statement, over a probe per heartbeat: each batch of
-- the fleet's first wave scanned the whole inventory written so far, until
-- an analyze of the table (which autovacuum may run only after the wave) made
-- the statement be planned again. Asked here, it is one probe of the
-- inventory's key by its leading column, whatever the table's statistics say
-- when it is planned.
CREATE FUNCTION server_inventory_stored(server UUID) RETURNS BOOLEAN
LANGUAGE plpgsql STABLE
SET enable_seqscan = off
AS $$
BEGIN
    RETURN EXISTS (SELECT 1 FROM server_containers c WHERE c.server_id = server);
END
$$;
