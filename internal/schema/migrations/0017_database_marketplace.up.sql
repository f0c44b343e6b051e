-- Managed database instances and the credential vault.
-- The check is named explicitly because 0018 replaces it by this name.
CREATE TABLE secrets (
    id               UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    name             TEXT NOT NULL,
    kind             TEXT NOT NULL CONSTRAINT secrets_kind_check CHECK (kind IN ('admin', 'token', 'temporary')),
    username         TEXT NOT NULL DEFAULT '',
    value_ciphertext BYTEA NOT NULL,
    version          INT NOT NULL DEFAULT 1,
    owner_id         UUID REFERENCES users (id) ON DELETE SET NULL,
    expires_at       TIMESTAMPTZ,
    downloaded_at    TIMESTAMPTZ,
    rotated_at       TIMESTAMPTZ,
    revoked_at       TIMESTAMPTZ,
    created_at       TIMESTAMPTZ NOT NULL DEFAULT now()
);

CREATE TABLE secret_grants (
    secret_id  UUID NOT NULL REFERENCES secrets (id) ON DELETE CASCADE,
    user_id    UUID NOT NULL REFERENCES users (id) ON DELETE CASCADE,
    granted_by UUID REFERENCES users (id) ON DELETE SET NULL,
    expires_at TIMESTAMPTZ,
    created_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    PRIMARY KEY (secret_id, user_id)
);

CREATE TABLE database_instances (
    id                 UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    name               TEXT NOT NULL,
    engine             TEXT NOT NULL,
    version            TEXT NOT NULL,
    deployment_id      UUID NOT NULL UNIQUE REFERENCES deployments (id) ON DELETE CASCADE,
    compose_file_id    UUID REFERENCES compose_files (id) ON DELETE SET NULL,
    server_id          UUID NOT NULL REFERENCES servers (id),
    primary_service    TEXT NOT NULL,
    database_name      TEXT NOT NULL DEFAULT '',
    admin_username     TEXT NOT NULL DEFAULT '',
    port               INT NOT NULL,
    access             TEXT NOT NULL CHECK (access IN ('local', 'remote')),
    profile            TEXT NOT NULL CHECK (profile IN ('development', 'production')),
    storage_gb         INT NOT NULL DEFAULT 0,
    memory_mb          INT NOT NULL DEFAULT 0,
    cpus               NUMERIC(5, 2) NOT NULL DEFAULT 0,
    high_availability  BOOLEAN NOT NULL DEFAULT false,
    admin_secret_id    UUID REFERENCES secrets (id) ON DELETE SET NULL,
    backup_cron        TEXT,
    backup_next_run_at TIMESTAMPTZ,
    backup_last_run_at TIMESTAMPTZ,
    backup_last_status TEXT,
    backup_consistent  BOOLEAN NOT NULL DEFAULT true,
    retention_days     INT NOT NULL DEFAULT 0,
    retention_count    INT NOT NULL DEFAULT 0,
    created_by         UUID REFERENCES users (id) ON DELETE SET NULL,
    created_at         TIMESTAMPTZ NOT NULL DEFAULT now()
);

CREATE INDEX idx_database_instances_backup_due
    ON database_instances (backup_next_run_at) WHERE backup_cron IS NOT NULL;

-- Secrets go with their instance; one lookup finds every value to hide from its logs.
ALTER TABLE secrets ADD COLUMN database_id UUID REFERENCES database_instances (id) ON DELETE CASCADE;

CREATE INDEX idx_secrets_database_id ON secrets (database_id);
CREATE INDEX idx_secrets_expiring ON secrets (expires_at) WHERE expires_at IS NOT NULL AND revoked_at IS NULL;

ALTER TABLE backups ADD COLUMN origin TEXT NOT NULL DEFAULT 'manual';

CREATE INDEX idx_backups_deployment_created ON backups (deployment_id, created_at);
