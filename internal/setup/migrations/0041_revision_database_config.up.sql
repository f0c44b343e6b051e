-- The managed database settings (version and sizes) a revision's Compose text
-- carries, for the revisions of a database's deployment: the database's record
-- takes them when that revision runs, and only then.
ALTER TABLE deployment_revisions ADD COLUMN database_config JSONB;
