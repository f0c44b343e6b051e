-- Core tables: users, enrolled servers and their enrollment tokens, the stack
-- catalog, deployments and their event log.
CREATE EXTENSION IF NOT EXISTS pgcrypto;

CREATE TABLE users (
    id            UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    email         TEXT NOT NULL UNIQUE,
    password_hash TEXT NOT NULL,
    created_at    TIMESTAMPTZ NOT NULL DEFAULT now()
);

CREATE TABLE servers (
    id                UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    name              TEXT NOT NULL,
    hostname          TEXT,
    os                TEXT,
    arch              TEXT,
    agent_version     TEXT,
    agent_token_hash  TEXT NOT NULL,
    status            TEXT NOT NULL DEFAULT 'pending',
    last_heartbeat_at TIMESTAMPTZ,
    last_resources    JSONB,
    enrolled_by       UUID REFERENCES users (id),
    created_at        TIMESTAMPTZ NOT NULL DEFAULT now()
);

-- Only the SHA-256 digest of a token is kept.
CREATE TABLE enrollment_tokens (
    id          UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    token_hash  TEXT NOT NULL,
    created_by  UUID REFERENCES users (id),
    expires_at  TIMESTAMPTZ NOT NULL,
    consumed_at TIMESTAMPTZ,
    server_id   UUID REFERENCES servers (id)
);

CREATE TABLE stacks (
    id           UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    name         TEXT NOT NULL,
    compose_yaml TEXT NOT NULL,
    default_env  JSONB NOT NULL DEFAULT '{}',
    created_by   UUID REFERENCES users (id),
    created_at   TIMESTAMPTZ NOT NULL DEFAULT now()
);

CREATE TABLE deployments (
    id         UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    stack_id   UUID NOT NULL REFERENCES stacks (id),
    server_id  UUID NOT NULL REFERENCES servers (id),
    env        JSONB NOT NULL DEFAULT '{}',
    phase      TEXT NOT NULL DEFAULT 'pending',
    created_by UUID REFERENCES users (id),
    created_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    updated_at TIMESTAMPTZ NOT NULL DEFAULT now()
);

-- Append-only; readers order and resume by id.
CREATE TABLE deployment_events (
    id            BIGSERIAL PRIMARY KEY,
    deployment_id UUID NOT NULL REFERENCES deployments (id),
    phase         TEXT NOT NULL,
    message       TEXT,
    created_at    TIMESTAMPTZ NOT NULL DEFAULT now()
);

CREATE INDEX idx_deployment_events_deployment_id ON deployment_events (deployment_id);
CREATE INDEX idx_deployments_server_id ON deployments (server_id);
CREATE INDEX idx_enrollment_tokens_token_hash ON enrollment_tokens (token_hash);
