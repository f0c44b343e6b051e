-- A deployment comes either from the catalog or from a Compose file.
ALTER TABLE deployments ALTER COLUMN stack_id DROP NOT NULL;

ALTER TABLE deployments ADD COLUMN compose_file_id UUID REFERENCES compose_files (id);

ALTER TABLE deployments ADD CONSTRAINT deployments_exactly_one_source
    CHECK ((stack_id IS NOT NULL)::int + (compose_file_id IS NOT NULL)::int = 1);

CREATE INDEX idx_deployments_compose_file_id ON deployments (compose_file_id);
