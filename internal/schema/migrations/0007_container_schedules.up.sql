-- Timed start and stop of one container; all times and cron fields in UTC.
CREATE TABLE container_schedules (
    id              UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    server_id       UUID NOT NULL REFERENCES servers (id) ON DELETE CASCADE,
    container_id    TEXT NOT NULL,
    container_name  TEXT NOT NULL,
    action          TEXT NOT NULL CHECK (action IN ('start', 'stop')),
    schedule_type   TEXT NOT NULL CHECK (schedule_type IN ('recurring', 'once')),
    cron_expr       TEXT,
    run_once_at     TIMESTAMPTZ,
    next_run_at     TIMESTAMPTZ NOT NULL,
    last_run_at     TIMESTAMPTZ,
    last_run_status TEXT,
    enabled         BOOLEAN NOT NULL DEFAULT true,
    created_by      UUID REFERENCES users (id),
    created_at      TIMESTAMPTZ NOT NULL DEFAULT now()
);

CREATE INDEX idx_container_schedules_due ON container_schedules (next_run_at) WHERE enabled;
CREATE INDEX idx_container_schedules_container ON container_schedules (server_id, container_id);
