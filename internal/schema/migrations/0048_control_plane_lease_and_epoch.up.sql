-- Which control plane is active on this database, and since which term.
--
-- The active process holds a session advisory lock on a connection of its
-- own, and renews its lease on that connection every few seconds; the lease's
-- times are the database's clock. A standby that finds the lock taken and the
-- lease run out ends the holder's session (its process hangs, or can no longer
-- reach the database while its host keeps the connection open) and takes the
-- lock. The active process itself stops serving, before its lease runs out,
-- once it can no longer renew it.
--
-- Every taking of the lock by another process starts a new term: the epoch is
-- raised by one. What must happen once (a schedule's run, a rollout's start, a
-- backup's dispatch) is claimed in a transaction that first reads the epoch
-- FOR SHARE and goes on only while it is still the claimant's own: a process
-- whose term has ended can claim nothing, and the raise waits for a claim in
-- progress to commit, so no claim of the old term lands after the new one began.
-- The lease is a table of its own so that renewals never wait for claims.
CREATE TABLE control_plane_lease (
    singleton boolean PRIMARY KEY DEFAULT true CHECK (singleton),
    -- The holding process: an id of its own (new at every start), its host
    -- and process id (for the operator), and its lock connection's backend.
    holder text NOT NULL DEFAULT '',
    host text NOT NULL DEFAULT '',
    pid integer,
    backend_pid integer,
    renewed_at timestamptz,
    -- Null while no process has held a lease (a server that predates leases
    -- holds the lock without one, and is never ended for it).
    expires_at timestamptz
);

CREATE TABLE control_plane_epoch (
    singleton boolean PRIMARY KEY DEFAULT true CHECK (singleton),
    epoch bigint NOT NULL DEFAULT 0
);

INSERT INTO control_plane_lease DEFAULT VALUES;
INSERT INTO control_plane_epoch DEFAULT VALUES;
