-- Marks actions taken through a password-less local session.
ALTER TABLE audit_events ADD COLUMN local_session BOOLEAN NOT NULL DEFAULT false;
