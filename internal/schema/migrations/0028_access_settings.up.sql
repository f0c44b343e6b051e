-- One row only: the key can only be true.
CREATE TABLE access_settings (
    id                  BOOLEAN PRIMARY KEY DEFAULT true CHECK (id),
    require_local_login BOOLEAN NOT NULL DEFAULT false
);

INSERT INTO access_settings (id, require_local_login) VALUES (true, false);
