CREATE TABLE kubernetes_clusters (
    id                    UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    name                  TEXT NOT NULL UNIQUE,
    api_server            TEXT NOT NULL,
    kubeconfig_ciphertext BYTEA NOT NULL,
    created_at            TIMESTAMPTZ NOT NULL DEFAULT now()
);
