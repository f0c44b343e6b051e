-- A rollup bucket is filled once, when it closes, by one grouped insert over
-- its samples, instead of being upserted once per sample (fifteen times per
-- container and bucket) by the heartbeat statements. A bucket is closed when
-- it ends before the newest close (container_metric_closes); each slice of
-- the fleet (the servers of one rollup partition) is filled up to its own
-- mark (container_metric_filled) by the alert evaluator's tick for that
-- slice. Readers take the rollups below their slice's mark and the raw
-- samples from it on, in one snapshot.
--
-- Each sample is counted exactly once: a writer that holds a closed bucket's
-- sample adds it to the rollup itself, in its own transaction, as before; the
-- fill counts only the samples of writers that took the bucket for open. A
-- writer reads the newest close under a shared advisory lock held until it
-- commits, and a close takes that lock exclusively, so every writer that read
-- the older close has committed before the close takes its snapshot, and
-- every writer after it reads the new one. The fill counts a sample when its
-- writer is visible in the snapshot of the close that closed its bucket.

-- Samples are kept in the same slices as their rollups, so that a slice's
-- fill and its reads of open buckets touch its own rows only.
DROP TRIGGER container_metric_samples_roll_up ON container_metric_samples;
DROP TRIGGER container_metric_samples_mark_late ON container_metric_samples;
DROP FUNCTION roll_up_container_samples();
DROP FUNCTION mark_late_container_samples();

ALTER TABLE container_metric_samples RENAME TO container_metric_samples_unsliced;
ALTER INDEX idx_container_metric_samples_container_time
    RENAME TO idx_container_metric_samples_unsliced_container_time;
ALTER INDEX idx_container_metric_samples_recorded_at
    RENAME TO idx_container_metric_samples_unsliced_recorded_at;

CREATE TABLE container_metric_samples (
    LIKE container_metric_samples_unsliced INCLUDING DEFAULTS INCLUDING CONSTRAINTS
) PARTITION BY RANGE (server_id);

DO $$
DECLARE
    k INT;
BEGIN
    FOR k IN 0..31 LOOP
        EXECUTE format(
            'CREATE TABLE container_metric_samples_%s PARTITION OF container_metric_samples '
            'FOR VALUES FROM (%L) TO (%s)',
            lpad(k::text, 2, '0'),
            lpad(to_hex(k * 8), 2, '0') || '000000-0000-0000-0000-000000000000',
            CASE WHEN k = 31 THEN 'MAXVALUE'
                 ELSE quote_literal(lpad(to_hex((k + 1) * 8), 2, '0')
                                    || '000000-0000-0000-0000-000000000000') END);
    END LOOP;
END
$$;

CREATE UNIQUE INDEX idx_container_metric_samples_container_time
    ON container_metric_samples (server_id, container_id, recorded_at);
-- Samples arrive in about time order, so a range of pages holds a short span
-- of time: a block range index finds a time's rows (the fill, the open
-- buckets, pruning) as a b-tree would, without an entry to insert per sample.
CREATE INDEX idx_container_metric_samples_recorded_at ON container_metric_samples
    USING brin (recorded_at) WITH (pages_per_range = 32, autosummarize = on);

INSERT INTO container_metric_samples SELECT * FROM container_metric_samples_unsliced;
DROP TABLE container_metric_samples_unsliced;

-- One row per close: the buckets in [lo, hi) were closed by it, and snap is
-- the snapshot it took with every writer that read the close before it
-- committed. The newest row's hi is what writers read.
CREATE TABLE container_metric_closes (
    hi   TIMESTAMPTZ PRIMARY KEY,
    lo   TIMESTAMPTZ NOT NULL,
    snap pg_snapshot,
    CHECK (lo < hi)
);

-- Each slice's rollups are whole below filled_before.
CREATE TABLE container_metric_filled (
    first_id      UUID NOT NULL,
    last_id       UUID NOT NULL,
    filled_before TIMESTAMPTZ NOT NULL,
    PRIMARY KEY (first_id, last_id),
    CHECK (first_id <= last_id)
);

-- Until now every sample was counted as it came, so the buckets before the
-- current one are whole; the current one is dropped and counted again from
-- its samples when it closes.
INSERT INTO container_metric_closes (hi, lo, snap)
VALUES (date_bin('5 minutes', now(), TIMESTAMPTZ '2000-01-01 00:00:00+00'), '-infinity', NULL);
DELETE FROM container_metric_rollups
 WHERE bucket >= date_bin('5 minutes', now(), TIMESTAMPTZ '2000-01-01 00:00:00+00');
INSERT INTO container_metric_filled (first_id, last_id, filled_before)
SELECT (lpad(to_hex(k * 8), 2, '0') || '000000-0000-0000-0000-000000000000')::uuid,
       (lpad(to_hex(k * 8 + 7), 2, '0') || 'ffffff-ffff-ffff-ffff-ffffffffffff')::uuid,
       date_bin('5 minutes', now(), TIMESTAMPTZ '2000-01-01 00:00:00+00')
  FROM generate_series(0, 31) k;

-- The lock writers hold shared and a close takes exclusively.
CREATE FUNCTION container_metric_close_lock() RETURNS BIGINT
LANGUAGE sql IMMUTABLE AS $$ SELECT 7735043000043::bigint $$;

-- Whether the transaction that wrote a row (its xmin) had ended before snap
-- was taken. A row's xmin carries no epoch: it is taken as the transaction
-- id nearest the snapshot's, which rows of the minutes around a close are.
-- Frozen rows are old, hence visible. Samples are written outside savepoints
-- and exception blocks: a row written in a subtransaction carries that
-- subtransaction's id, which a snapshot does not list as running.
CREATE FUNCTION container_metric_written_before(x xid, snap pg_snapshot) RETURNS BOOLEAN
LANGUAGE sql IMMUTABLE AS $$
    SELECT x::text::bigint < 3 OR pg_visible_in_snapshot(
        (pg_snapshot_xmax(snap)::text::bigint
         + ((x::text::bigint - pg_snapshot_xmax(snap)::text::bigint) % 4294967296
            + 6442450944) % 4294967296 - 2147483648)::text::xid8, snap)
$$;

-- What a rollup row holds, over the rows of a query giving server_id,
-- container_id, recorded_at, cpu_percent, mem_percent, pids, mem_usage_bytes
-- and mem_limit_bytes. Values beyond 1e100 (and NaN) would overflow the sums:
-- they are clamped and the bucket marked odd, which keeps its container a
-- candidate. Values closer to 0 than 1e-100 count as 0 (PostgreSQL fails a
-- product that underflows); the evaluator's slack covers that change many
-- times over.
CREATE FUNCTION container_metric_rollup_select(source TEXT) RETURNS TEXT
LANGUAGE sql IMMUTABLE AS $f$
    SELECT format($q$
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
                      FROM (%s) src) a) s
     GROUP BY server_id, container_id, bucket$q$, source)
$f$;

-- Adds a rollup row to the one stored (aliased r) for its bucket.
CREATE FUNCTION container_metric_rollup_merge() RETURNS TEXT
LANGUAGE sql IMMUTABLE AS $f$
    SELECT $q$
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
           odd = r.odd OR excluded.odd$q$
$f$;

-- The rollup rows of a slice's buckets from `since` on, from their samples,
-- for readers of the buckets not yet filled.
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

-- The samples of closed buckets that a statement really adds (a replayed
-- sample skipped by its key is not among them) are added to their rollups
-- here, and their containers marked for the evaluator's window rows, which
-- may hold those buckets already (the next pass rebuilds them). The mark is
-- updated rather than left alone when present, so that a pass removing it at
-- the same time fails instead of losing it. Samples of open buckets are left
-- to the fill. Only a statement that sees the newest close can tell which is
-- which: a transaction with one snapshot throughout could have taken its own
-- before a close.
CREATE FUNCTION roll_up_closed_container_samples() RETURNS trigger
LANGUAGE plpgsql AS $$
DECLARE
    closed TIMESTAMPTZ;
BEGIN
    IF current_setting('transaction_isolation') <> 'read committed' THEN
        RAISE EXCEPTION 'container metric samples are written at READ COMMITTED only';
    END IF;
    PERFORM pg_advisory_xact_lock_shared(container_metric_close_lock());
    SELECT max(hi) INTO closed FROM container_metric_closes;
    IF EXISTS (SELECT 1 FROM added WHERE recorded_at < closed) THEN
        EXECUTE 'INSERT INTO container_metric_rollups AS r '
                || container_metric_rollup_select('SELECT * FROM added WHERE recorded_at < $1')
                || container_metric_rollup_merge()
        USING closed;
        INSERT INTO container_metric_late AS l
        SELECT DISTINCT server_id, container_id FROM added WHERE recorded_at < closed
        ON CONFLICT (server_id, container_id) DO UPDATE SET container_id = excluded.container_id;
    END IF;
    RETURN NULL;
END
$$;

CREATE TRIGGER container_metric_samples_roll_up
    AFTER INSERT ON container_metric_samples REFERENCING NEW TABLE AS added
    FOR EACH STATEMENT EXECUTE FUNCTION roll_up_closed_container_samples();

-- Closes the buckets that ended before `before` (a bucket's start), if any
-- are open, and answers the newest close. Waits at most `patience` for the
-- writers that read the close before; a close not made now is made later.
CREATE FUNCTION close_container_metric_buckets(before TIMESTAMPTZ, patience INTERVAL)
RETURNS TIMESTAMPTZ
LANGUAGE plpgsql AS $$
DECLARE
    closed TIMESTAMPTZ;
BEGIN
    -- The snapshot kept must be taken after the lock is held, which only a
    -- statement's own snapshot is.
    IF current_setting('transaction_isolation') <> 'read committed' THEN
        RAISE EXCEPTION 'container metric buckets are closed at READ COMMITTED only';
    END IF;
    SELECT max(hi) INTO closed FROM container_metric_closes;
    before := date_bin('5 minutes', before, TIMESTAMPTZ '2000-01-01 00:00:00+00');
    IF before <= closed THEN RETURN closed; END IF;
    PERFORM set_config('lock_timeout', (extract(epoch FROM patience) * 1000)::bigint::text, true);
    BEGIN
        PERFORM pg_advisory_xact_lock(container_metric_close_lock());
    EXCEPTION WHEN lock_not_available THEN
        RETURN closed;
    END;
    PERFORM set_config('lock_timeout', '0', true);
    SELECT max(hi) INTO closed FROM container_metric_closes;
    IF before <= closed THEN RETURN closed; END IF;
    INSERT INTO container_metric_closes (hi, lo, snap) VALUES (before, closed, pg_current_snapshot());
    RETURN before;
END
$$;

-- Fills the rollups of the slice [first_id, last_id] up to the newest close
-- and answers how far they are filled. Each bucket's samples are counted when
-- their writers had committed before the close of that bucket; the others
-- were counted by their writers.
CREATE FUNCTION fill_container_metric_rollups(first_id UUID, last_id UUID)
RETURNS TIMESTAMPTZ
LANGUAGE plpgsql AS $$
DECLARE
    filled TIMESTAMPTZ;
    closed TIMESTAMPTZ;
BEGIN
    SELECT f.filled_before INTO filled FROM container_metric_filled f
     WHERE f.first_id = fill_container_metric_rollups.first_id
       AND f.last_id = fill_container_metric_rollups.last_id FOR UPDATE;
    IF NOT FOUND THEN
        RAISE EXCEPTION 'container metric rollups: no slice % to %', first_id, last_id;
    END IF;
    SELECT max(hi) INTO closed FROM container_metric_closes;
    IF closed <= filled THEN RETURN filled; END IF;
    EXECUTE 'INSERT INTO container_metric_rollups AS r '
            || container_metric_rollup_select(
                   'SELECT s.* FROM container_metric_samples s '
                   'JOIN container_metric_closes g ON s.recorded_at >= g.lo AND s.recorded_at < g.hi '
                   'WHERE s.server_id BETWEEN $1 AND $2 AND s.recorded_at >= $3 '
                   'AND s.recorded_at < $4 AND container_metric_written_before(s.xmin, g.snap)')
            || container_metric_rollup_merge()
    USING first_id, last_id, filled, closed;
    UPDATE container_metric_filled f SET filled_before = closed
     WHERE f.first_id = fill_container_metric_rollups.first_id
       AND f.last_id = fill_container_metric_rollups.last_id;
    RETURN closed;
END
$$;
