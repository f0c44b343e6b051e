-- Environment policies, Git repositories, revisions, requests and the audit trail.
CREATE TABLE environment_policies (
    environment                TEXT PRIMARY KEY,
    require_approval           BOOLEAN NOT NULL DEFAULT false,
    allow_self_approval        BOOLEAN NOT NULL DEFAULT true,
    require_change_request     BOOLEAN NOT NULL DEFAULT false,
    require_rollback_plan      BOOLEAN NOT NULL DEFAULT false,
    enforce_maintenance_window BOOLEAN NOT NULL DEFAULT false,
    maintenance_windows        JSONB NOT NULL DEFAULT '[]',
    updated_by                 UUID REFERENCES users (id),
    updated_at                 TIMESTAMPTZ NOT NULL DEFAULT now()
);

INSERT INTO environment_policies (environment, require_approval) VALUES
    ('development', false),
    ('test', false),
    ('staging', false),
    ('production', true);

-- token and webhook_secret are sealed by the server before they get here.
CREATE TABLE git_repositories (
    id             UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    name           TEXT NOT NULL UNIQUE,
    provider       TEXT NOT NULL DEFAULT 'generic',
    url            TEXT NOT NULL,
    username       TEXT NOT NULL DEFAULT '',
    token          TEXT NOT NULL DEFAULT '',
    default_branch TEXT NOT NULL DEFAULT 'main',
    webhook_secret TEXT NOT NULL,
    created_by     UUID REFERENCES users (id),
    created_at     TIMESTAMPTZ NOT NULL DEFAULT now(),
    updated_at     TIMESTAMPTZ NOT NULL DEFAULT now()
);

ALTER TABLE compose_files
    ADD COLUMN git_repository_id UUID REFERENCES git_repositories (id) ON DELETE SET NULL,
    ADD COLUMN git_ref           TEXT NOT NULL DEFAULT '',
    ADD COLUMN git_path          TEXT NOT NULL DEFAULT '',
    ADD COLUMN git_commit        TEXT NOT NULL DEFAULT '',
    ADD COLUMN git_synced_at     TIMESTAMPTZ;

ALTER TABLE compose_file_versions ADD COLUMN git_commit TEXT NOT NULL DEFAULT '';

CREATE INDEX idx_compose_files_git_repository_id ON compose_files (git_repository_id);

ALTER TABLE deployments
    ADD COLUMN scales            JSONB NOT NULL DEFAULT '{}',
    ADD COLUMN update_strategy   TEXT NOT NULL DEFAULT 'recreate',
    ADD COLUMN git_ref           TEXT NOT NULL DEFAULT '',
    ADD COLUMN auto_deploy       BOOLEAN NOT NULL DEFAULT false,
    ADD COLUMN rollback_plan     TEXT NOT NULL DEFAULT '',
    ADD COLUMN auto_rollback     BOOLEAN NOT NULL DEFAULT false,
    ADD COLUMN health_status     TEXT NOT NULL DEFAULT 'unknown',
    ADD COLUMN health_message    TEXT NOT NULL DEFAULT '',
    ADD COLUMN health_checked_at TIMESTAMPTZ,
    ADD COLUMN current_revision  INT NOT NULL DEFAULT 0,
    ADD COLUMN promoted_from     UUID REFERENCES deployments (id) ON DELETE SET NULL;

CREATE TABLE deployment_revisions (
    id                      UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    deployment_id           UUID NOT NULL REFERENCES deployments (id) ON DELETE CASCADE,
    revision                INT NOT NULL,
    action                  TEXT NOT NULL,
    compose_content         TEXT NOT NULL,
    env                     JSONB NOT NULL DEFAULT '{}',
    scales                  JSONB NOT NULL DEFAULT '{}',
    compose_version         INT,
    git_ref                 TEXT NOT NULL DEFAULT '',
    git_commit              TEXT NOT NULL DEFAULT '',
    strategy                TEXT NOT NULL DEFAULT 'recreate',
    status                  TEXT NOT NULL DEFAULT 'dispatched',
    status_message          TEXT NOT NULL DEFAULT '',
    auto_rollback_attempted BOOLEAN NOT NULL DEFAULT false,
    created_by              UUID REFERENCES users (id),
    created_at              TIMESTAMPTZ NOT NULL DEFAULT now(),
    updated_at              TIMESTAMPTZ NOT NULL DEFAULT now(),
    UNIQUE (deployment_id, revision)
);

-- status has no default: every writer names the state it creates.
CREATE TABLE deployment_requests (
    id               UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    deployment_id    UUID NOT NULL REFERENCES deployments (id) ON DELETE CASCADE,
    action           TEXT NOT NULL,
    params           JSONB NOT NULL DEFAULT '{}',
    status           TEXT NOT NULL,
    reason           TEXT NOT NULL DEFAULT '',
    requested_by     UUID REFERENCES users (id),
    requested_at     TIMESTAMPTZ NOT NULL DEFAULT now(),
    decided_by       UUID REFERENCES users (id),
    decided_at       TIMESTAMPTZ,
    decision_comment TEXT NOT NULL DEFAULT '',
    scheduled_for    TIMESTAMPTZ,
    executed_at      TIMESTAMPTZ,
    result_message   TEXT NOT NULL DEFAULT ''
);

CREATE INDEX idx_deployment_requests_status ON deployment_requests (status);
CREATE INDEX idx_deployment_requests_deployment_id ON deployment_requests (deployment_id);

ALTER TABLE deployment_events ADD COLUMN service TEXT NOT NULL DEFAULT '';

-- Audit events outlive the users who caused them.
CREATE TABLE audit_events (
    id          BIGSERIAL PRIMARY KEY,
    actor_id    UUID REFERENCES users (id) ON DELETE SET NULL,
    action      TEXT NOT NULL,
    entity_type TEXT NOT NULL,
    entity_id   TEXT NOT NULL DEFAULT '',
    summary     TEXT NOT NULL DEFAULT '',
    details     JSONB NOT NULL DEFAULT '{}',
    created_at  TIMESTAMPTZ NOT NULL DEFAULT now()
);

CREATE INDEX idx_audit_events_entity ON audit_events (entity_type, entity_id);
CREATE INDEX idx_audit_events_created_at ON audit_events (created_at DESC);
