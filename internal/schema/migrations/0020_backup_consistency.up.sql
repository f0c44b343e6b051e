-- Whether the containers were stopped for a consistent snapshot.
ALTER TABLE backups ADD COLUMN quiesced BOOLEAN NOT NULL DEFAULT false;
