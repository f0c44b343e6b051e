-- Change-request and notes metadata; who triggered a manual action.
ALTER TABLE deployments
    ADD COLUMN change_request TEXT NOT NULL DEFAULT '',
    ADD COLUMN notes          TEXT NOT NULL DEFAULT '';

ALTER TABLE deployment_events ADD COLUMN triggered_by UUID REFERENCES users (id);
