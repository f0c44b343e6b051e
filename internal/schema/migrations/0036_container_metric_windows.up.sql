-- One row per container: the sums of its 5-minute buckets from
-- container_metric_rollups that lie wholly inside the alert evaluator's
-- window and before the spike test's cut-off, i.e. the buckets in [lo, hi) of
-- container_metric_window_span. A pass reads these rows and only the few
-- buckets at the window's edges, instead of every bucket of its 3 hours.
--
-- The sums are NUMERIC: each pass adds the buckets entering the span and
-- subtracts those leaving it, and exact arithmetic lets that go on for good
-- without drifting from the buckets. Times are kept per bucket (x, seconds
-- from its start, and e, its number counted from 2000-01-01 in 5 minutes),
-- so that no row depends on the window it was built for; the f_ columns are
-- what a pass reads, rounded once, with times from bucket a (the span's
-- start when the row was written). The extremes, times and odd mark cannot
-- be subtracted: they cover every bucket added since the row was last
-- rebuilt, which can only keep a container that the exact tests then drop
-- (every row is rebuilt about every 3 hours, so none stays kept).
CREATE TABLE container_metric_windows (
    server_id    UUID NOT NULL,
    container_id TEXT NOT NULL,
    n            BIGINT NOT NULL,
    c_sum        NUMERIC NOT NULL,
    c_sq         NUMERIC NOT NULL,
    m_sum        NUMERIC NOT NULL,
    m_sq         NUMERIC NOT NULL,
    p_sum        NUMERIC NOT NULL,
    p_sq         NUMERIC NOT NULL,
    x_sum        NUMERIC NOT NULL,
    x_sq         NUMERIC NOT NULL,
    ex_sum       NUMERIC NOT NULL,  -- e times x_sum
    ne_sum       NUMERIC NOT NULL,  -- n times e
    nee_sum      NUMERIC NOT NULL,  -- n times e squared
    y_sum        NUMERIC NOT NULL,
    y_sq         NUMERIC NOT NULL,
    ey_sum       NUMERIC NOT NULL,  -- e times y_sum
    xy_sum       NUMERIC NOT NULL,
    t_min        TIMESTAMPTZ,
    t_max        TIMESTAMPTZ,
    y_min        DOUBLE PRECISION,
    y_max        DOUBLE PRECISION,
    lim_min      BIGINT,
    lim_max      BIGINT,
    odd          BOOLEAN NOT NULL,
    a            BIGINT NOT NULL,
    f_c_sum      DOUBLE PRECISION GENERATED ALWAYS AS (c_sum::float8) STORED,
    f_c_sq       DOUBLE PRECISION GENERATED ALWAYS AS (c_sq::float8) STORED,
    f_m_sum      DOUBLE PRECISION GENERATED ALWAYS AS (m_sum::float8) STORED,
    f_m_sq       DOUBLE PRECISION GENERATED ALWAYS AS (m_sq::float8) STORED,
    f_p_sum      DOUBLE PRECISION GENERATED ALWAYS AS (p_sum::float8) STORED,
    f_p_sq       DOUBLE PRECISION GENERATED ALWAYS AS (p_sq::float8) STORED,
    -- With times in seconds from bucket a's start: x + 300 (e - a).
    f_x_sum      DOUBLE PRECISION GENERATED ALWAYS AS
                     ((x_sum + 300 * (ne_sum - n * a))::float8) STORED,
    f_x_sq       DOUBLE PRECISION GENERATED ALWAYS AS
                     ((x_sq + 600 * (ex_sum - a * x_sum)
                       + 90000 * (nee_sum - 2 * a * ne_sum + n * a * a))::float8) STORED,
    f_y_sum      DOUBLE PRECISION GENERATED ALWAYS AS (y_sum::float8) STORED,
    f_y_sq       DOUBLE PRECISION GENERATED ALWAYS AS (y_sq::float8) STORED,
    f_xy_sum     DOUBLE PRECISION GENERATED ALWAYS AS
                     ((xy_sum + 300 * (ey_sum - a * y_sum))::float8) STORED,
    PRIMARY KEY (server_id, container_id)
);

-- The buckets the rows hold; no row here means none are held.
CREATE TABLE container_metric_window_span (
    one BOOLEAN PRIMARY KEY DEFAULT true CHECK (one),
    lo  TIMESTAMPTZ NOT NULL,
    hi  TIMESTAMPTZ NOT NULL
);

-- Containers given samples late enough that their bucket may already be in
-- a row; the next pass rebuilds their rows from the buckets.
CREATE TABLE container_metric_late (
    server_id    UUID NOT NULL,
    container_id TEXT NOT NULL,
    PRIMARY KEY (server_id, container_id)
);

-- A sample counts as late once it is 2 minutes older than its statement; a
-- pass holds only buckets ending 5 minutes before its own start, so any
-- sample of such a bucket that the pass cannot see yet (a write that began
-- less than 3 minutes before the pass) is marked. The mark is updated rather
-- than left alone when present, so that a pass removing it at the same time
-- fails instead of losing it.
CREATE FUNCTION mark_late_container_samples() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
    IF EXISTS (SELECT 1 FROM added
                WHERE recorded_at < statement_timestamp() - interval '2 minutes') THEN
        INSERT INTO container_metric_late AS l
        SELECT DISTINCT server_id, container_id FROM added
         WHERE recorded_at < statement_timestamp() - interval '2 minutes'
        ON CONFLICT (server_id, container_id) DO UPDATE SET container_id = excluded.container_id;
    END IF;
    RETURN NULL;
END
$$;

CREATE TRIGGER container_metric_samples_mark_late
    AFTER INSERT ON container_metric_samples REFERENCING NEW TABLE AS added
    FOR EACH STATEMENT EXECUTE FUNCTION mark_late_container_samples();

-- Moves the rows to the buckets wholly inside [since, recent) and ending 5
-- minutes before now, and answers that span. Buckets entering or leaving it
-- are added or subtracted; the rows of marked containers, and on each step
-- forward a 36th of all rows, are rebuilt from their buckets. A span that no
-- longer overlaps the rows' one (or none yet) rebuilds every row. The span
-- grows back by 30 minutes a pass at most, so that building a large fleet's
-- rows is spread over passes (the buckets not yet held are read one by one).
CREATE FUNCTION advance_container_metric_windows(since TIMESTAMPTZ, recent TIMESTAMPTZ)
RETURNS TABLE (span_lo TIMESTAMPTZ, span_hi TIMESTAMPTZ)
LANGUAGE plpgsql
-- The shortest text of a float, which the sums read, whatever the session's.
SET extra_float_digits = 1
AS $$
DECLARE
    origin CONSTANT TIMESTAMPTZ := TIMESTAMPTZ '2000-01-01 00:00:00+00';
    growth CONSTANT INTERVAL := interval '30 minutes';
    sums CONSTANT TEXT :=
        'sum(k * n)::bigint, sum(cn), sum(cq), sum(mn), sum(mq), sum(pn), sum(pq), '
        'sum(xn), sum(xq), sum(e * xn), sum(k * n * e), sum(k * n * (e * e)), '
        'sum(yn), sum(yq), sum(e * yn), sum(xyn), '
        'min(t_min) FILTER (WHERE k > 0), max(t_max) FILTER (WHERE k > 0), '
        'min(y_min) FILTER (WHERE k > 0), max(y_max) FILTER (WHERE k > 0), '
        'min(lim_min) FILTER (WHERE k > 0), max(lim_max) FILTER (WHERE k > 0), '
        'coalesce(bool_or(odd) FILTER (WHERE k > 0), false), ';
    -- The rollup rows of a condition, each weighted by k (1 or -1, which
    -- the floats take exactly) and numbered e, with each float as its
    -- shortest text, which reads back as the same value.
    rows CONSTANT TEXT :=
        '(SELECT q.*, (k * c_sum)::text::numeric AS cn, (k * c_sq)::text::numeric AS cq, '
        '        (k * m_sum)::text::numeric AS mn, (k * m_sq)::text::numeric AS mq, '
        '        (k * p_sum)::text::numeric AS pn, (k * p_sq)::text::numeric AS pq, '
        '        (k * x_sum)::text::numeric AS xn, (k * x_sq)::text::numeric AS xq, '
        '        (k * y_sum)::text::numeric AS yn, (k * y_sq)::text::numeric AS yq, '
        '        (k * xy_sum)::text::numeric AS xyn '
        '   FROM (SELECT r.*, %s AS k, '
        '                (extract(epoch FROM r.bucket - %L::timestamptz) / 300)::bigint AS e '
        '           FROM container_metric_rollups r WHERE %s) q) s';
    new_lo TIMESTAMPTZ := date_bin('5 minutes', since, origin);
    new_hi TIMESTAMPTZ := least(date_bin('5 minutes', recent, origin),
                                date_bin('5 minutes', now() - interval '5 minutes', origin));
    old container_metric_window_span%ROWTYPE;
    slice INT := -1;
    rebuild BOOLEAN;
    anchor BIGINT;
BEGIN
    IF new_lo < since THEN new_lo := new_lo + interval '5 minutes'; END IF;
    IF new_hi < new_lo THEN new_hi := new_lo; END IF;
    SELECT * INTO old FROM container_metric_window_span FOR UPDATE;
    -- Rebuilt too when moving would cost more than rebuilding.
    rebuild := NOT FOUND OR new_hi <= new_lo OR old.hi <= new_lo OR new_hi <= old.lo
               OR new_lo - old.lo > growth OR new_hi - old.hi > growth;
    IF rebuild THEN
        new_lo := greatest(new_lo, new_hi - growth);
    ELSIF new_lo < old.lo - growth THEN
        new_lo := old.lo - growth;
    END IF;
    anchor := (extract(epoch FROM new_lo - origin) / 300)::bigint;
    IF rebuild THEN
        DELETE FROM container_metric_windows;
        DELETE FROM container_metric_late;
        EXECUTE format('INSERT INTO container_metric_windows SELECT server_id, container_id, %s %s FROM '
                       || rows || ' GROUP BY server_id, container_id',
                       sums, anchor, '1', origin,
                       format('r.bucket >= %L AND r.bucket < %L', new_lo, new_hi));
    ELSIF old.lo <> new_lo OR old.hi <> new_hi THEN
        -- Each side's buckets between the old and new edge, added where the
        -- span grows and subtracted where it shrinks.
        EXECUTE format(
            'INSERT INTO container_metric_windows AS w SELECT server_id, container_id, %s %s FROM '
            || rows || ' GROUP BY server_id, container_id '
            'ON CONFLICT (server_id, container_id) DO UPDATE SET '
            'n = w.n + excluded.n, c_sum = w.c_sum + excluded.c_sum, '
            'c_sq = w.c_sq + excluded.c_sq, m_sum = w.m_sum + excluded.m_sum, '
            'm_sq = w.m_sq + excluded.m_sq, p_sum = w.p_sum + excluded.p_sum, '
            'p_sq = w.p_sq + excluded.p_sq, x_sum = w.x_sum + excluded.x_sum, '
            'x_sq = w.x_sq + excluded.x_sq, ex_sum = w.ex_sum + excluded.ex_sum, '
            'ne_sum = w.ne_sum + excluded.ne_sum, nee_sum = w.nee_sum + excluded.nee_sum, '
            'y_sum = w.y_sum + excluded.y_sum, y_sq = w.y_sq + excluded.y_sq, '
            'ey_sum = w.ey_sum + excluded.ey_sum, xy_sum = w.xy_sum + excluded.xy_sum, '
            't_min = least(w.t_min, excluded.t_min), t_max = greatest(w.t_max, excluded.t_max), '
            'y_min = least(w.y_min, excluded.y_min), y_max = greatest(w.y_max, excluded.y_max), '
            'lim_min = least(w.lim_min, excluded.lim_min), '
            'lim_max = greatest(w.lim_max, excluded.lim_max), odd = w.odd OR excluded.odd, '
            'a = excluded.a',
            sums, anchor,
            format('CASE WHEN r.bucket < %L THEN %s ELSE %s END', greatest(old.lo, new_lo),
                   CASE WHEN new_lo < old.lo THEN 1 ELSE -1 END,
                   CASE WHEN new_hi > old.hi THEN 1 ELSE -1 END),
            origin,
            format('(r.bucket >= %L AND r.bucket < %L) OR (r.bucket >= %L AND r.bucket < %L)',
                   least(old.lo, new_lo), greatest(old.lo, new_lo),
                   least(old.hi, new_hi), greatest(old.hi, new_hi)));
        IF old.lo <> new_lo THEN
            slice := (extract(epoch FROM new_lo - origin)::bigint / 300) % 36;
        END IF;
    END IF;
    -- Marked containers and the slice: their rows replaced by their buckets'
    -- sums, or removed when none is left.
    EXECUTE format(
        'WITH marks AS (DELETE FROM container_metric_late RETURNING server_id, container_id), '
        'redo AS (SELECT server_id, container_id FROM marks UNION '
        '         SELECT server_id, container_id FROM container_metric_windows '
        '          WHERE abs(hashtext(container_id)) %% 36 = %s), '
        'fresh AS (SELECT server_id, container_id, %s %s FROM '
        || format(rows, '1', origin, 'EXISTS (SELECT 1 FROM redo d WHERE d.server_id = r.server_id '
                  'AND d.container_id = r.container_id) AND r.bucket >= '
                  || quote_literal(new_lo) || ' AND r.bucket < ' || quote_literal(new_hi))
        || ' GROUP BY server_id, container_id), '
        'gone AS (DELETE FROM container_metric_windows w USING redo d '
        '          WHERE w.server_id = d.server_id AND w.container_id = d.container_id '
        '            AND (w.server_id, w.container_id) NOT IN '
        '                (SELECT server_id, container_id FROM fresh)) '
        'INSERT INTO container_metric_windows AS w SELECT * FROM fresh '
        'ON CONFLICT (server_id, container_id) DO UPDATE SET '
        'n = excluded.n, c_sum = excluded.c_sum, c_sq = excluded.c_sq, m_sum = excluded.m_sum, '
        'm_sq = excluded.m_sq, p_sum = excluded.p_sum, p_sq = excluded.p_sq, '
        'x_sum = excluded.x_sum, x_sq = excluded.x_sq, ex_sum = excluded.ex_sum, '
        'ne_sum = excluded.ne_sum, nee_sum = excluded.nee_sum, y_sum = excluded.y_sum, '
        'y_sq = excluded.y_sq, ey_sum = excluded.ey_sum, xy_sum = excluded.xy_sum, '
        't_min = excluded.t_min, '
        't_max = excluded.t_max, y_min = excluded.y_min, y_max = excluded.y_max, '
        'lim_min = excluded.lim_min, lim_max = excluded.lim_max, odd = excluded.odd, '
        'a = excluded.a',
        slice, sums, anchor);
    INSERT INTO container_metric_window_span (one, lo, hi) VALUES (true, new_lo, new_hi)
    ON CONFLICT (one) DO UPDATE SET lo = excluded.lo, hi = excluded.hi;
    RETURN QUERY SELECT new_lo, new_hi;
END
$$;

-- A deleted server's rows and marks go with its samples and buckets.
CREATE OR REPLACE FUNCTION delete_container_samples_of_servers() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
    DELETE FROM container_metric_samples m USING gone g WHERE m.server_id = g.id;
    DELETE FROM container_metric_rollups r USING gone g WHERE r.server_id = g.id;
    DELETE FROM container_metric_windows w USING gone g WHERE w.server_id = g.id;
    DELETE FROM container_metric_late l USING gone g WHERE l.server_id = g.id;
    RETURN NULL;
END
$$;
