-- A rollup's values are worked out once a sample rather than once for every
-- aggregate over them: without a fence the planner copies each expression (the
-- two clamps, the bucket, the time within it) into every sum, square, minimum
-- and maximum that reads it, so a fill spent three times as long on them as
-- on reading its samples. The time within the bucket is taken as a float
-- directly (date_part), as the evaluator's reads of the samples take it: the
-- same value as extract() converted to a float, without the numeric between.
CREATE OR REPLACE FUNCTION container_metric_rollup_select(source TEXT) RETURNS TEXT
LANGUAGE sql IMMUTABLE AS $f$
    SELECT format($q$
    SELECT server_id, container_id, bucket, count(*), min(recorded_at), max(recorded_at),
           sum(c), sum(c * c), min(c), max(c),
           sum(m), sum(m * m), min(m), max(m),
           sum(p), sum(p * p), min(p), max(p),
           sum(x), sum(x * x), sum(y), sum(y * y), sum(x * y), min(y), max(y),
           min(lim), max(lim), bool_or(odd)
      FROM (SELECT server_id, container_id, bucket, recorded_at,
                   container_metric_clamp(cpu_percent) AS c,
                   container_metric_clamp(mem_percent) AS m,
                   pids::float8 AS p,
                   date_part('epoch', recorded_at - bucket) AS x,
                   mem_usage_bytes::float8 AS y, mem_limit_bytes AS lim,
                   container_metric_odd(cpu_percent, mem_percent) AS odd
              FROM (SELECT *, date_bin('5 minutes', recorded_at,
                                       TIMESTAMPTZ '2000-01-01 00:00:00+00') AS bucket
                      FROM (%s) src) a
            OFFSET 0) s
     GROUP BY server_id, container_id, bucket$q$, source)
$f$;

-- The readers' reference of what a slice's samples give, from the one text
-- above.
DROP FUNCTION open_container_metric_buckets(UUID, UUID, TIMESTAMPTZ);
DO $$
BEGIN
    EXECUTE format(
        'CREATE FUNCTION open_container_metric_buckets(first_id UUID, last_id UUID, since TIMESTAMPTZ) '
        'RETURNS SETOF container_metric_rollups LANGUAGE sql STABLE AS %L',
        container_metric_rollup_select(
            'SELECT * FROM container_metric_samples '
            'WHERE server_id BETWEEN first_id AND last_id AND recorded_at >= since'));
END
$$;

-- Fills the rollups of the slice [first_id, last_id] up to the newest close
-- and answers how far they are filled. Each bucket's samples are counted when
-- their writers had committed before the close of that bucket; the others
-- were counted by their writers.
CREATE OR REPLACE FUNCTION fill_container_metric_rollups(first_id UUID, last_id UUID)
RETURNS TIMESTAMPTZ
LANGUAGE plpgsql
-- A slice's groups (one a container and bucket) fit one hash table in this
-- much memory, rather than a sort that spills to disk.
SET work_mem = '64MB'
AS $$
DECLARE
    filled TIMESTAMPTZ;
    closed TIMESTAMPTZ;
    g RECORD;
BEGIN
    SELECT f.filled_before INTO filled FROM container_metric_filled f
     WHERE f.first_id = fill_container_metric_rollups.first_id
       AND f.last_id = fill_container_metric_rollups.last_id FOR UPDATE;
    IF NOT FOUND THEN
        RAISE EXCEPTION 'container metric rollups: no slice % to %', first_id, last_id;
    END IF;
    SELECT max(hi) INTO closed FROM container_metric_closes;
    IF closed <= filled THEN RETURN filled; END IF;
    -- One statement for each close, with its snapshot as a value: the planner
    -- then estimates the rows from the samples' time range alone (a join with
    -- the closes is guessed hundreds of times too large, which picks a sort
    -- over a hash table), and a close's buckets are its own.
    FOR g IN SELECT c.lo, c.hi, c.snap FROM container_metric_closes c
              WHERE c.hi > filled AND c.lo < closed ORDER BY c.hi LOOP
        EXECUTE 'INSERT INTO container_metric_rollups AS r '
                || container_metric_rollup_select(
                       'SELECT * FROM container_metric_samples '
                       'WHERE server_id BETWEEN $1 AND $2 AND recorded_at >= $3 '
                       'AND recorded_at < $4 AND container_metric_written_before(xmin, $5)')
                || container_metric_rollup_merge()
        USING first_id, last_id, greatest(filled, g.lo), least(closed, g.hi), g.snap;
    END LOOP;
    UPDATE container_metric_filled f SET filled_before = closed
     WHERE f.first_id = fill_container_metric_rollups.first_id
       AND f.last_id = fill_container_metric_rollups.last_id;
    RETURN closed;
END
$$;
