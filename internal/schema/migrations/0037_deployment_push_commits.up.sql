-- The pushed commits each deployment was redeployed for, so that a push delivered again (a
-- replay, or a hosting service's repeat) does not roll the deployment out again. Kept for the
-- newest commits of each deployment only.
CREATE TABLE deployment_push_commits (
    deployment_id UUID NOT NULL REFERENCES deployments (id) ON DELETE CASCADE,
    ref           TEXT NOT NULL,
    commit_sha    TEXT NOT NULL,
    applied_at    TIMESTAMPTZ NOT NULL DEFAULT now(),
    PRIMARY KEY (deployment_id, ref, commit_sha)
);
