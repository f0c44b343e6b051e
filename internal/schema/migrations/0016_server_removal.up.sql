-- Retired servers keep their row: deployments and backups still refer to it.
ALTER TABLE servers ADD COLUMN removed_at TIMESTAMPTZ;
