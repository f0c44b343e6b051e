-- The managed database settings (version and sizes) a revision's Compose text
-- carries, for the revisions of a database's deployment: the database's record
-- takes them when that revision runs, and only then.
ALTER TABLE deployment_revisions ADD COLUMN database_config JSONB;

-- The container id a history entry was kept under before a recreate moved it
-- to the new container: a rollback asked with the id the caller still has
-- (the inventory lags the recreate) finds the container's history.
ALTER TABLE image_rollback_history ADD COLUMN moved_from TEXT;
CREATE INDEX idx_image_rollback_history_moved_from
    ON image_rollback_history (server_id, moved_from) WHERE moved_from IS NOT NULL;
