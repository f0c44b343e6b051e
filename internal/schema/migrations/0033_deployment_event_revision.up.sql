-- The revision whose rollout reported an event, when it is not the
-- deployment's current one; the event's message stays as the agent sent it.
ALTER TABLE deployment_events ADD COLUMN revision INT;
