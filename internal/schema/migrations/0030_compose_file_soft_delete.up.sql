-- Hidden files free their name for a new file.
ALTER TABLE compose_files ADD COLUMN deleted_at TIMESTAMPTZ;

DROP INDEX idx_compose_files_name;

CREATE UNIQUE INDEX idx_compose_files_name ON compose_files (name) WHERE deleted_at IS NULL;
