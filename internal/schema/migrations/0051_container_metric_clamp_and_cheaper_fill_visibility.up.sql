-- What a sample's CPU and memory percentages count as in the sums, written
-- once: the rollups, their fill, the writers' trigger and the evaluator's
-- reads of the samples not yet filled all take them from here. Values beyond
-- 1e100 (and NaN) would overflow the sums: they are clamped and their bucket
-- marked odd, which keeps its container a candidate. Values closer to 0 than
-- 1e-100 count as 0 (PostgreSQL fails a product that underflows); the
-- evaluator's slack covers that change many times over. Both are plain
-- expressions that the planner puts in place of the call.
CREATE FUNCTION container_metric_clamp(v DOUBLE PRECISION) RETURNS DOUBLE PRECISION
LANGUAGE sql IMMUTABLE PARALLEL SAFE AS $$
    SELECT CASE WHEN abs(v) < 1e-100 THEN 0 ELSE least(greatest(v, -1e100), 1e100) END
$$;

CREATE FUNCTION container_metric_odd(cpu DOUBLE PRECISION, mem DOUBLE PRECISION) RETURNS BOOLEAN
LANGUAGE sql IMMUTABLE PARALLEL SAFE AS $$
    SELECT NOT (abs(cpu) < 1e100 AND abs(mem) < 1e100)
$$;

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
                   extract(epoch FROM recorded_at - bucket)::float8 AS x,
                   mem_usage_bytes::float8 AS y, mem_limit_bytes AS lim,
                   container_metric_odd(cpu_percent, mem_percent) AS odd
              FROM (SELECT *, date_bin('5 minutes', recorded_at,
                                       TIMESTAMPTZ '2000-01-01 00:00:00+00') AS bucket
                      FROM (%s) src) a) s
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

-- The same judgement as before, with a first test that settles nearly every
-- sample a fill reads without a text conversion: a writer whose id precedes
-- the snapshot's oldest running one had ended before it (an aborted writer's
-- rows are not read at all). age() counts back from one recent id, so that
-- comparison holds for any two ids of the minutes around a close, and ids
-- newer than that reference come out negative and go to the exact test.
-- Frozen rows are the oldest of all, hence visible, as before. Samples are
-- written outside savepoints and exception blocks (the writers' trigger
-- refuses the others): a row written in a subtransaction carries that
-- subtransaction's id, which a snapshot does not list as running.
CREATE OR REPLACE FUNCTION container_metric_written_before(x xid, snap pg_snapshot) RETURNS BOOLEAN
LANGUAGE sql STABLE AS $$
    SELECT age(x) > age(xid(pg_snapshot_xmin(snap))) OR x::text::bigint < 3 OR pg_visible_in_snapshot(
        (pg_snapshot_xmax(snap)::text::bigint
         + ((x::text::bigint - pg_snapshot_xmax(snap)::text::bigint) % 4294967296
            + 6442450944) % 4294967296 - 2147483648)::text::xid8, snap)
$$;
