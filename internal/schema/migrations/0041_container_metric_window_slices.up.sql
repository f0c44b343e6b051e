-- The alert evaluator works through the fleet a slice at a time (the servers
-- whose ids lie in one range), so that no one pass moves, rebuilds or reads
-- every container's window row at once. Each slice's rows hold their own
-- span of buckets, keyed by the slice's range of server ids; a range the rows
-- were not built for (none yet, or the evaluator's slicing changed) rebuilds
-- the rows of its servers.
DROP FUNCTION advance_container_metric_windows(TIMESTAMPTZ, TIMESTAMPTZ);
DROP TABLE container_metric_window_span;

CREATE TABLE container_metric_window_span (
    first_id UUID NOT NULL,
    last_id  UUID NOT NULL,
    lo       TIMESTAMPTZ NOT NULL,
    hi       TIMESTAMPTZ NOT NULL,
    PRIMARY KEY (first_id, last_id),
    CHECK (first_id <= last_id)
);

-- Moves the rows of the servers in [first_id, last_id] to the buckets wholly
-- inside [since, recent) and ending 5 minutes before now, and answers that
-- span. Buckets entering or leaving it are added or subtracted; the rows of
-- marked containers, and on each step forward a 36th of the slice's rows, are
-- rebuilt from their buckets. A span that no longer overlaps the slice's one
-- (or none yet) rebuilds every row of the slice. The span grows back by 30
-- minutes a pass at most, so that building a large fleet's rows is spread
-- over passes (the buckets not yet held are read one by one).
CREATE FUNCTION advance_container_metric_windows(since TIMESTAMPTZ, recent TIMESTAMPTZ,
                                                 first_id UUID, last_id UUID)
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
    -- The slice's servers, for the rollups (r) and the rows (w).
    in_r CONSTANT TEXT := format('r.server_id BETWEEN %L AND %L', first_id, last_id);
    in_w CONSTANT TEXT := format('w.server_id BETWEEN %L AND %L', first_id, last_id);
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
    SELECT * INTO old FROM container_metric_window_span s
     WHERE s.first_id = advance_container_metric_windows.first_id
       AND s.last_id = advance_container_metric_windows.last_id FOR UPDATE;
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
        -- Spans of other slicings over these servers no longer say what
        -- their rows hold.
        DELETE FROM container_metric_window_span s
         WHERE s.first_id <= advance_container_metric_windows.last_id
           AND s.last_id >= advance_container_metric_windows.first_id;
        EXECUTE 'DELETE FROM container_metric_windows w WHERE ' || in_w;
        EXECUTE 'DELETE FROM container_metric_late w WHERE ' || in_w;
        EXECUTE format('INSERT INTO container_metric_windows SELECT server_id, container_id, %s %s FROM '
                       || rows || ' GROUP BY server_id, container_id',
                       sums, anchor, '1', origin,
                       format('r.bucket >= %L AND r.bucket < %L AND %s', new_lo, new_hi, in_r));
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
            format('((r.bucket >= %L AND r.bucket < %L) OR (r.bucket >= %L AND r.bucket < %L)) '
                   'AND %s',
                   least(old.lo, new_lo), greatest(old.lo, new_lo),
                   least(old.hi, new_hi), greatest(old.hi, new_hi), in_r));
        IF old.lo <> new_lo THEN
            slice := (extract(epoch FROM new_lo - origin)::bigint / 300) % 36;
        END IF;
    END IF;
    -- Marked containers and the 36th: their rows replaced by their buckets'
    -- sums, or removed when none is left.
    EXECUTE format(
        'WITH marks AS (DELETE FROM container_metric_late w WHERE %s '
        '               RETURNING server_id, container_id), '
        'redo AS (SELECT server_id, container_id FROM marks UNION '
        '         SELECT server_id, container_id FROM container_metric_windows w '
        '          WHERE %s AND abs(hashtext(container_id)) %% 36 = %s), '
        'fresh AS (SELECT server_id, container_id, %s %s FROM '
        || format(rows, '1', origin, 'EXISTS (SELECT 1 FROM redo d WHERE d.server_id = r.server_id '
                  'AND d.container_id = r.container_id) AND r.bucket >= '
                  || quote_literal(new_lo) || ' AND r.bucket < ' || quote_literal(new_hi)
                  || ' AND ' || in_r)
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
        in_w, in_w, slice, sums, anchor);
    INSERT INTO container_metric_window_span AS s (first_id, last_id, lo, hi)
    VALUES (advance_container_metric_windows.first_id, advance_container_metric_windows.last_id,
            new_lo, new_hi)
    ON CONFLICT ON CONSTRAINT container_metric_window_span_pkey
    DO UPDATE SET lo = excluded.lo, hi = excluded.hi;
    RETURN QUERY SELECT new_lo, new_hi;
END
$$;
