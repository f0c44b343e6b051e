-- Private registries, the approved-image policy, image history for rollback
-- and vulnerability scan results.
CREATE TABLE registries (
    id         UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    name       TEXT NOT NULL,
    url        TEXT NOT NULL,
    username   TEXT NOT NULL DEFAULT '',
    -- sealed by the server before it gets here
    password   TEXT NOT NULL DEFAULT '',
    created_at TIMESTAMPTZ NOT NULL DEFAULT now()
);

CREATE TABLE approved_images (
    id         UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    pattern    TEXT NOT NULL,
    note       TEXT NOT NULL DEFAULT '',
    created_by UUID REFERENCES users (id),
    created_at TIMESTAMPTZ NOT NULL DEFAULT now()
);

-- One row only: the key is fixed to 1.
CREATE TABLE image_policy_settings (
    id      INT PRIMARY KEY DEFAULT 1 CHECK (id = 1),
    enabled BOOLEAN NOT NULL DEFAULT false
);

INSERT INTO image_policy_settings (id, enabled) VALUES (1, false);

CREATE TABLE image_rollback_history (
    id             UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    server_id      UUID NOT NULL REFERENCES servers (id) ON DELETE CASCADE,
    container_id   TEXT NOT NULL,
    previous_image TEXT NOT NULL,
    captured_at    TIMESTAMPTZ NOT NULL DEFAULT now()
);

CREATE INDEX idx_image_rollback_history_container
    ON image_rollback_history (server_id, container_id, captured_at DESC);

-- The latest scan per reference; a new scan overwrites the old one.
CREATE TABLE image_scans (
    id             UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    image_ref      TEXT NOT NULL,
    scanned_at     TIMESTAMPTZ NOT NULL DEFAULT now(),
    critical_count INT NOT NULL DEFAULT 0,
    high_count     INT NOT NULL DEFAULT 0,
    medium_count   INT NOT NULL DEFAULT 0,
    low_count      INT NOT NULL DEFAULT 0,
    unknown_count  INT NOT NULL DEFAULT 0,
    raw_result     JSONB,
    error          TEXT NOT NULL DEFAULT ''
);

CREATE UNIQUE INDEX idx_image_scans_ref ON image_scans (image_ref);
