-- How the latest restore of a backup went, kept on the backup: a restore the
-- agent refused before it changed anything is recorded here alone, so the
-- deployment it was meant for keeps its phase.
ALTER TABLE backups
    ADD COLUMN restore_status        TEXT,
    ADD COLUMN restore_message       TEXT,
    ADD COLUMN restore_deployment_id UUID,
    ADD COLUMN restore_updated_at    TIMESTAMPTZ,
    -- The agent session (the control plane's own count of the server's
    -- sessions) the backup command went to; a backup whose session ended
    -- will never be reported and is failed.
    ADD COLUMN agent_session         BIGINT;
