-- Per container and 5-minute bucket, what the alert evaluator needs of its
-- samples: counts, times, sums and squares of cpu, memory and pids, their
-- extremes, and the sums of the usage-over-time fit (x in seconds from the
-- bucket's start). A pass reads these rows instead of every sample of its
-- 3-hour window, and the raw samples only of the few containers that may
-- hold a condition.
--
-- Filled by a statement trigger from the rows each insert really adds: a
-- sample repeated by an agent's replay is skipped by the sample key and never
-- counted twice, and a late or out-of-order sample lands in its own bucket
-- whenever it arrives, in the inserting transaction, so nothing depends on
-- the order in which writers commit.
CREATE TABLE container_metric_rollups (
    server_id    UUID NOT NULL,
    container_id TEXT NOT NULL,
    bucket       TIMESTAMPTZ NOT NULL,
    n            BIGINT NOT NULL,
    t_min        TIMESTAMPTZ NOT NULL,
    t_max        TIMESTAMPTZ NOT NULL,
    c_sum        DOUBLE PRECISION NOT NULL,
    c_sq         DOUBLE PRECISION NOT NULL,
    c_min        DOUBLE PRECISION NOT NULL,
    c_max        DOUBLE PRECISION NOT NULL,
    m_sum        DOUBLE PRECISION NOT NULL,
    m_sq         DOUBLE PRECISION NOT NULL,
    m_min        DOUBLE PRECISION NOT NULL,
    m_max        DOUBLE PRECISION NOT NULL,
    p_sum        DOUBLE PRECISION NOT NULL,
    p_sq         DOUBLE PRECISION NOT NULL,
    p_min        DOUBLE PRECISION NOT NULL,
    p_max        DOUBLE PRECISION NOT NULL,
    x_sum        DOUBLE PRECISION NOT NULL,
    x_sq         DOUBLE PRECISION NOT NULL,
    y_sum        DOUBLE PRECISION NOT NULL,
    y_sq         DOUBLE PRECISION NOT NULL,
    xy_sum       DOUBLE PRECISION NOT NULL,
    y_min        DOUBLE PRECISION NOT NULL,
    y_max        DOUBLE PRECISION NOT NULL,
    lim_min      BIGINT NOT NULL,
    lim_max      BIGINT NOT NULL,
    odd          BOOLEAN NOT NULL,
    PRIMARY KEY (server_id, container_id, bucket)
) WITH (fillfactor = 70);  -- room on the page for the bucket's updates in place

-- The pass reads the buckets of its window; retention drops the old ones.
CREATE INDEX idx_container_metric_rollups_bucket ON container_metric_rollups (bucket);

-- Values beyond 1e100 (and NaN) would overflow the sums: they are clamped and
-- the bucket marked odd, which keeps its container a candidate. Values closer
-- to 0 than 1e-100 count as 0 (PostgreSQL fails a product that underflows);
-- the evaluator's slack covers that change many times over.
CREATE FUNCTION roll_up_container_samples() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
    INSERT INTO container_metric_rollups AS r
    SELECT server_id, container_id, bucket, count(*), min(recorded_at), max(recorded_at),
           sum(c), sum(c * c), min(c), max(c),
           sum(m), sum(m * m), min(m), max(m),
           sum(p), sum(p * p), min(p), max(p),
           sum(x), sum(x * x), sum(y), sum(y * y), sum(x * y), min(y), max(y),
           min(lim), max(lim), bool_or(odd)
      FROM (SELECT server_id, container_id, bucket, recorded_at,
                   CASE WHEN abs(cpu_percent) < 1e-100 THEN 0
                        ELSE least(greatest(cpu_percent, -1e100), 1e100) END AS c,
                   CASE WHEN abs(mem_percent) < 1e-100 THEN 0
                        ELSE least(greatest(mem_percent, -1e100), 1e100) END AS m,
                   pids::float8 AS p,
                   extract(epoch FROM recorded_at - bucket)::float8 AS x,
                   mem_usage_bytes::float8 AS y, mem_limit_bytes AS lim,
                   NOT (abs(cpu_percent) < 1e100 AND abs(mem_percent) < 1e100) AS odd
              FROM (SELECT *, date_bin('5 minutes', recorded_at,
                                       TIMESTAMPTZ '2000-01-01 00:00:00+00') AS bucket
                      FROM added) a) s
     GROUP BY server_id, container_id, bucket
    ON CONFLICT (server_id, container_id, bucket) DO UPDATE SET
           n = r.n + excluded.n,
           t_min = least(r.t_min, excluded.t_min), t_max = greatest(r.t_max, excluded.t_max),
           c_sum = r.c_sum + excluded.c_sum, c_sq = r.c_sq + excluded.c_sq,
           c_min = least(r.c_min, excluded.c_min), c_max = greatest(r.c_max, excluded.c_max),
           m_sum = r.m_sum + excluded.m_sum, m_sq = r.m_sq + excluded.m_sq,
           m_min = least(r.m_min, excluded.m_min), m_max = greatest(r.m_max, excluded.m_max),
           p_sum = r.p_sum + excluded.p_sum, p_sq = r.p_sq + excluded.p_sq,
           p_min = least(r.p_min, excluded.p_min), p_max = greatest(r.p_max, excluded.p_max),
           x_sum = r.x_sum + excluded.x_sum, x_sq = r.x_sq + excluded.x_sq,
           y_sum = r.y_sum + excluded.y_sum, y_sq = r.y_sq + excluded.y_sq,
           xy_sum = r.xy_sum + excluded.xy_sum,
           y_min = least(r.y_min, excluded.y_min), y_max = greatest(r.y_max, excluded.y_max),
           lim_min = least(r.lim_min, excluded.lim_min),
           lim_max = greatest(r.lim_max, excluded.lim_max),
           odd = r.odd OR excluded.odd;
    RETURN NULL;
END
$$;

CREATE TRIGGER container_metric_samples_roll_up
    AFTER INSERT ON container_metric_samples REFERENCING NEW TABLE AS added
    FOR EACH STATEMENT EXECUTE FUNCTION roll_up_container_samples();

-- The samples the evaluator may still read are stored again through the
-- trigger, so their buckets are filled by the same statement as new ones.
CREATE TEMP TABLE rollup_seed ON COMMIT DROP AS
    SELECT * FROM container_metric_samples WHERE recorded_at >= now() - interval '4 hours';
DELETE FROM container_metric_samples WHERE recorded_at >= now() - interval '4 hours';
INSERT INTO container_metric_samples SELECT * FROM rollup_seed;

-- A deleted server's buckets go with its samples.
CREATE OR REPLACE FUNCTION delete_container_samples_of_servers() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
    DELETE FROM container_metric_samples m USING gone g WHERE m.server_id = g.id;
    DELETE FROM container_metric_rollups r USING gone g WHERE r.server_id = g.id;
    RETURN NULL;
END
$$;
