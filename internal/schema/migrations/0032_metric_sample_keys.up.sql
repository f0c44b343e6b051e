-- A sample is identified by its server (and container) and its own time: an
-- agent replays what a broken session may not have delivered, and a repeat
-- must not be stored twice. Copies stored before this key are removed, the
-- oldest row of each kept.
DELETE FROM server_metric_samples a
    USING server_metric_samples b
    WHERE a.server_id = b.server_id AND a.recorded_at = b.recorded_at AND a.id > b.id;
DELETE FROM container_metric_samples a
    USING container_metric_samples b
    WHERE a.server_id = b.server_id AND a.container_id = b.container_id
      AND a.recorded_at = b.recorded_at AND a.id > b.id;

-- The unique indexes take the place of the plain ones on the same columns and
-- serve the same reads by server (and container) and time.
DROP INDEX idx_server_metric_samples_server_time;
CREATE UNIQUE INDEX idx_server_metric_samples_server_time
    ON server_metric_samples (server_id, recorded_at);
DROP INDEX idx_container_metric_samples_container_time;
CREATE UNIQUE INDEX idx_container_metric_samples_container_time
    ON container_metric_samples (server_id, container_id, recorded_at);
