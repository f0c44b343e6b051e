-- Raising it signs out every session of the user.
ALTER TABLE users ADD COLUMN session_version INT NOT NULL DEFAULT 1;
