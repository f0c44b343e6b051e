-- The window rows' sums in binary integers at a fixed scale instead of
-- NUMERIC reached through each float's shortest text. Moving a row adds the
-- buckets entering its span and subtracts those leaving it; what makes that
-- safe for good is that every bucket adds the same integers whether it comes
-- in through a move or a rebuild, and integers add and subtract exactly.
-- Each bucket's sums are rounded once, to the scales below, on their way in:
--
--   n                        samples
--   c1, c2, m1, m2           CPU and memory percentages and their squares, in 2^-20
--   p1, p2                   process counts and their squares (whole numbers)
--   x1, x2                   seconds (and seconds squared) from the start of bucket
--                            a, in 2^-12
--   y1                       memory bytes (whole numbers)
--   y2h, y2l                 bytes squared, as y2h * 2^32 + y2l (whole numbers)
--   xy                       seconds from bucket a times bytes, rounded to whole ones
--
-- The times are kept from the row's own anchor a, so that the sums stay
-- small: a row moved to a new anchor shifts them by the whole seconds between
-- the two (x - d, (x - d)^2, (x - d) y), which integers also do exactly.
-- A bucket whose sums could leave those ranges (more than 4,095 samples, a
-- percentage sum of 2^36 or more, more than 2^40 bytes, the rest in
-- proportion, NaN) adds nothing to them and is counted in `wide` instead; a
-- row with any such bucket says nothing about its container, which is then
-- always a candidate (as an odd one is) and goes to the exact tests. Within
-- those ranges and the 42 buckets a row can hold no sum, and no step of a
-- move, comes near 2^63.
--
-- The rows hold only what the candidate statement reads; the extremes, times
-- and odd mark still cover every bucket added since the row was last rebuilt.
-- Their pages keep room for a row's next version, so that a move updates
-- them in place without a new index entry.
ALTER TABLE container_metric_windows RENAME TO container_metric_windows_numeric;
ALTER INDEX container_metric_windows_pkey RENAME TO container_metric_windows_numeric_pkey;

CREATE TABLE container_metric_windows (
    server_id    UUID NOT NULL,
    container_id TEXT NOT NULL,
    n            BIGINT NOT NULL,
    c1           BIGINT NOT NULL,
    c2           BIGINT NOT NULL,
    m1           BIGINT NOT NULL,
    m2           BIGINT NOT NULL,
    p1           BIGINT NOT NULL,
    p2           BIGINT NOT NULL,
    x1           BIGINT NOT NULL,
    x2           BIGINT NOT NULL,
    y1           BIGINT NOT NULL,
    y2h          BIGINT NOT NULL,
    y2l          BIGINT NOT NULL,
    xy           BIGINT NOT NULL,
    wide         BIGINT NOT NULL,
    t_min        TIMESTAMPTZ,
    t_max        TIMESTAMPTZ,
    y_min        DOUBLE PRECISION,
    y_max        DOUBLE PRECISION,
    lim_min      BIGINT,
    lim_max      BIGINT,
    odd          BOOLEAN NOT NULL,
    a            BIGINT NOT NULL,
    PRIMARY KEY (server_id, container_id)
) WITH (fillfactor = 50);

-- The rows in place keep their sums, each rounded once as a whole to the new
-- scales (a row out of their range is wide); they are marked, so that each
-- slice's next pass rebuilds them from their buckets, rounded bucket by
-- bucket as every later move subtracts them.
INSERT INTO container_metric_windows
SELECT server_id, container_id, n,
       CASE WHEN ok THEN round(c_sum * 1048576)::bigint ELSE 0 END,
       CASE WHEN ok THEN round(c_sq * 1048576)::bigint ELSE 0 END,
       CASE WHEN ok THEN round(m_sum * 1048576)::bigint ELSE 0 END,
       CASE WHEN ok THEN round(m_sq * 1048576)::bigint ELSE 0 END,
       CASE WHEN ok THEN round(p_sum)::bigint ELSE 0 END,
       CASE WHEN ok THEN round(p_sq)::bigint ELSE 0 END,
       CASE WHEN ok THEN round(fx * 4096)::bigint ELSE 0 END,
       CASE WHEN ok THEN round(fxx * 4096)::bigint ELSE 0 END,
       CASE WHEN ok THEN round(y_sum)::bigint ELSE 0 END,
       CASE WHEN ok THEN floor(round(y_sq) / 4294967296)::bigint ELSE 0 END,
       CASE WHEN ok THEN (round(y_sq) - floor(round(y_sq) / 4294967296) * 4294967296)::bigint
            ELSE 0 END,
       CASE WHEN ok THEN round(fxy)::bigint ELSE 0 END,
       CASE WHEN ok THEN 0 ELSE 1 END,
       t_min, t_max, y_min, y_max, lim_min, lim_max, odd, a
  FROM (SELECT w.*, v.*,
               -- What 42 buckets within the ranges above can sum to.
               n < 42 * 4096 AND abs(c_sum) < 2 ^ 42::numeric AND abs(c_sq) < 2 ^ 42::numeric
               AND abs(m_sum) < 2 ^ 42::numeric AND abs(m_sq) < 2 ^ 42::numeric
               AND abs(p_sum) < 2 ^ 56::numeric AND abs(p_sq) < 2 ^ 62::numeric
               AND abs(fx) < 2 ^ 32::numeric AND abs(fxx) < 2 ^ 46::numeric
               AND abs(y_sum) < 2 ^ 46::numeric AND y_sq >= 0 AND y_sq < 2 ^ 86::numeric
               AND abs(fxy) < 2 ^ 58::numeric AS ok
          FROM container_metric_windows_numeric w,
               LATERAL (SELECT x_sum + 300 * (ne_sum - n * a) AS fx,
                               x_sq + 600 * (ex_sum - a * x_sum)
                                 + 90000 * (nee_sum - 2 * a * ne_sum + n * a * a) AS fxx,
                               xy_sum + 300 * (ey_sum - a * y_sum) AS fxy) v) c;

INSERT INTO container_metric_late (server_id, container_id)
SELECT server_id, container_id FROM container_metric_windows
ON CONFLICT (server_id, container_id) DO NOTHING;

DROP TABLE container_metric_windows_numeric;

-- A sum of integers that stays an integer: sum(bigint) keeps a 128-bit
-- total and answers NUMERIC, which a move pays for a sum and a container;
-- the rows' sums never come near bigint's range, and if one did this fails
-- rather than wrap.
CREATE AGGREGATE container_metric_isum(BIGINT) (sfunc = int8pl, stype = BIGINT, initcond = '0');

-- As before: moves the rows of the servers in [first_id, last_id] to the
-- buckets wholly inside [since, recent) and ending 5 minutes before now, and
-- answers that span; buckets entering or leaving it are added or subtracted,
-- the rows of marked containers and on each step forward a 36th of the
-- slice's rows are rebuilt from their buckets, a span that no longer overlaps
-- the slice's one rebuilds every row of the slice, and the span grows back by
-- 30 minutes a pass at most. A span is at most 3.5 hours (42 buckets), which
-- bounds the sums above; the buckets beyond it are the reader's edge buckets.
CREATE OR REPLACE FUNCTION advance_container_metric_windows(since TIMESTAMPTZ, recent TIMESTAMPTZ,
                                                            first_id UUID, last_id UUID)
RETURNS TABLE (span_lo TIMESTAMPTZ, span_hi TIMESTAMPTZ)
LANGUAGE plpgsql
AS $$
DECLARE
    origin CONSTANT TIMESTAMPTZ := TIMESTAMPTZ '2000-01-01 00:00:00+00';
    growth CONSTANT INTERVAL := interval '30 minutes';
    longest CONSTANT INTERVAL := interval '3 hours 30 minutes';
    cols CONSTANT TEXT :=
        'n, c1, c2, m1, m2, p1, p2, x1, x2, y1, y2h, y2l, xy, wide, t_min, t_max, y_min, y_max, '
        'lim_min, lim_max, odd, a';
    sums CONSTANT TEXT :=
        'container_metric_isum(k * n), container_metric_isum(k * c1), '
        'container_metric_isum(k * c2), container_metric_isum(k * m1), '
        'container_metric_isum(k * m2), container_metric_isum(k * p1), '
        'container_metric_isum(k * p2), container_metric_isum(k * x1), '
        'container_metric_isum(k * x2), container_metric_isum(k * y1), '
        'container_metric_isum(k * y2h), container_metric_isum(k * y2l), '
        'container_metric_isum(k * xy), container_metric_isum((k * wide::int)::bigint), '
        'min(t_min) FILTER (WHERE k > 0), max(t_max) FILTER (WHERE k > 0), '
        'min(y_min) FILTER (WHERE k > 0), max(y_max) FILTER (WHERE k > 0), '
        'min(lim_min) FILTER (WHERE k > 0), max(lim_max) FILTER (WHERE k > 0), '
        'coalesce(bool_or(odd) FILTER (WHERE k > 0), false), ';
    -- The rollup rows of a condition, each weighted by k (1 or -1) and
    -- turned into its integers with times from bucket a (the anchor): d is
    -- the seconds from a's start to the bucket's. A wide bucket's sums are
    -- taken as 0 before they are turned, so that none leaves its range. The
    -- fences (OFFSET 0) have each value worked out once a bucket, not once
    -- for every column that reads it.
    rows CONSTANT TEXT :=
        '(SELECT s.server_id, s.container_id, s.k, s.wide, s.t_min, s.t_max, s.y_min, s.y_max, '
        '        s.lim_min, s.lim_max, s.odd, s.n, '
        '        round(s.c_sum * 1048576)::bigint AS c1, round(s.c_sq * 1048576)::bigint AS c2, '
        '        round(s.m_sum * 1048576)::bigint AS m1, round(s.m_sq * 1048576)::bigint AS m2, '
        '        round(s.p_sum)::bigint AS p1, round(s.p_sq)::bigint AS p2, '
        '        s.xs + s.n * s.d * 4096 AS x1, '
        '        round(s.x_sq * 4096)::bigint + 2 * s.d * s.xs + s.n * s.d * s.d * 4096 AS x2, '
        '        s.ys AS y1, s.yh AS y2h, (s.y_sq - s.yh * 4294967296::float8)::bigint AS y2l, '
        '        round(s.xy_sum)::bigint + s.d * s.ys AS xy '
        '   FROM (SELECT q.server_id, q.container_id, q.k, q.wide, q.t_min, q.t_max, q.y_min, '
        '                q.y_max, q.lim_min, q.lim_max, q.odd, '
        '                CASE WHEN q.wide THEN 0 ELSE q.n END AS n, '
        '                CASE WHEN q.wide THEN 0 ELSE q.c_sum END AS c_sum, '
        '                CASE WHEN q.wide THEN 0 ELSE q.c_sq END AS c_sq, '
        '                CASE WHEN q.wide THEN 0 ELSE q.m_sum END AS m_sum, '
        '                CASE WHEN q.wide THEN 0 ELSE q.m_sq END AS m_sq, '
        '                CASE WHEN q.wide THEN 0 ELSE q.p_sum END AS p_sum, '
        '                CASE WHEN q.wide THEN 0 ELSE q.p_sq END AS p_sq, '
        '                CASE WHEN q.wide THEN 0 ELSE q.x_sq END AS x_sq, '
        '                CASE WHEN q.wide THEN 0 ELSE q.y_sq END AS y_sq, '
        '                CASE WHEN q.wide THEN 0 ELSE q.xy_sum END AS xy_sum, '
        '                CASE WHEN q.wide THEN 0 ELSE round(q.x_sum * 4096)::bigint END AS xs, '
        '                CASE WHEN q.wide THEN 0 ELSE round(q.y_sum)::bigint END AS ys, '
        '                CASE WHEN q.wide THEN 0 ELSE floor(q.y_sq / 4294967296)::bigint END AS yh, '
        '                300 * ((date_part(''epoch'', q.bucket - %2$L::timestamptz))::bigint / 300 '
        '                       - %3$s) AS d '
        '           FROM (SELECT r.*, %1$s AS k, NOT coalesce(r.n < 4096 '
        '                           AND abs(r.c_sum) < 68719476736 AND abs(r.c_sq) < 68719476736 '
        '                           AND abs(r.m_sum) < 68719476736 AND abs(r.m_sq) < 68719476736 '
        '                           AND abs(r.p_sum) < 1125899906842624 '
        '                           AND abs(r.p_sq) < 72057594037927936 '
        '                           AND abs(r.x_sum) < 2097152 AND abs(r.x_sq) < 536870912 '
        '                           AND abs(r.y_sum) < 1099511627776 AND r.y_sq >= 0 '
        '                           AND r.y_sq < 1208925819614629174706176 '
        '                           AND abs(r.xy_sum) < 1125899906842624, false) AS wide '
        '                   FROM container_metric_rollups r WHERE %4$s '
        '                 OFFSET 0) q OFFSET 0) s) s';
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
    IF new_hi - new_lo > longest THEN new_lo := new_hi - longest; END IF;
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
        EXECUTE 'INSERT INTO container_metric_windows (server_id, container_id, ' || cols || ') '
                || format('SELECT server_id, container_id, %s %s FROM ', sums, anchor)
                || format(rows, '1', origin, anchor,
                          format('r.bucket >= %L AND r.bucket < %L AND %s', new_lo, new_hi, in_r))
                || ' GROUP BY server_id, container_id';
    ELSIF old.lo <> new_lo OR old.hi <> new_hi THEN
        -- Each side's buckets between the old and new edge, added where the
        -- span grows and subtracted where it shrinks; a row in place is
        -- first shifted from its anchor to the new one, d seconds on.
        EXECUTE 'INSERT INTO container_metric_windows AS w (server_id, container_id, ' || cols
                || ') '
                || format('SELECT server_id, container_id, %s %s FROM ', sums, anchor)
                || format(rows,
                          format('CASE WHEN r.bucket < %L THEN %s ELSE %s END',
                                 greatest(old.lo, new_lo),
                                 CASE WHEN new_lo < old.lo THEN 1 ELSE -1 END,
                                 CASE WHEN new_hi > old.hi THEN 1 ELSE -1 END),
                          origin, anchor,
                          format('((r.bucket >= %L AND r.bucket < %L) '
                                 'OR (r.bucket >= %L AND r.bucket < %L)) AND %s',
                                 least(old.lo, new_lo), greatest(old.lo, new_lo),
                                 least(old.hi, new_hi), greatest(old.hi, new_hi), in_r))
                || ' GROUP BY server_id, container_id '
                'ON CONFLICT (server_id, container_id) DO UPDATE SET '
                'n = w.n + excluded.n, c1 = w.c1 + excluded.c1, c2 = w.c2 + excluded.c2, '
                'm1 = w.m1 + excluded.m1, m2 = w.m2 + excluded.m2, '
                'p1 = w.p1 + excluded.p1, p2 = w.p2 + excluded.p2, '
                'x1 = w.x1 - w.n * (300 * (excluded.a - w.a)) * 4096 + excluded.x1, '
                'x2 = w.x2 - 2 * (300 * (excluded.a - w.a)) * w.x1 '
                '     + w.n * (300 * (excluded.a - w.a)) * (300 * (excluded.a - w.a)) * 4096 '
                '     + excluded.x2, '
                'y1 = w.y1 + excluded.y1, y2h = w.y2h + excluded.y2h, y2l = w.y2l + excluded.y2l, '
                'xy = w.xy - (300 * (excluded.a - w.a)) * w.y1 + excluded.xy, '
                'wide = w.wide + excluded.wide, '
                't_min = least(w.t_min, excluded.t_min), t_max = greatest(w.t_max, excluded.t_max), '
                'y_min = least(w.y_min, excluded.y_min), y_max = greatest(w.y_max, excluded.y_max), '
                'lim_min = least(w.lim_min, excluded.lim_min), '
                'lim_max = greatest(w.lim_max, excluded.lim_max), odd = w.odd OR excluded.odd, '
                'a = excluded.a';
        IF old.lo <> new_lo THEN
            slice := (extract(epoch FROM new_lo - origin)::bigint / 300) % 36;
        END IF;
    END IF;
    -- Marked containers and the 36th: their rows replaced by their buckets'
    -- sums, or removed when none is left. Most passes have neither (no step
    -- forward, no mark), and then the statement is not planned nor the
    -- slice's rows read for it; a mark written after this snapshot is left
    -- for the next pass either way.
    IF slice >= 0 OR EXISTS (SELECT 1 FROM container_metric_late l
                              WHERE l.server_id BETWEEN advance_container_metric_windows.first_id
                                                    AND advance_container_metric_windows.last_id)
    THEN
        EXECUTE format(
            'WITH marks AS (DELETE FROM container_metric_late w WHERE %s '
            '               RETURNING server_id, container_id), '
            'redo AS (SELECT server_id, container_id FROM marks UNION '
            '         SELECT server_id, container_id FROM container_metric_windows w '
            '          WHERE %s AND abs(hashtext(container_id)) %% 36 = %s), ',
            in_w, in_w, slice)
            || format('fresh AS (SELECT server_id, container_id, %s %s AS a FROM ', sums, anchor)
            || format(rows, '1', origin, anchor,
                      'EXISTS (SELECT 1 FROM redo d WHERE d.server_id = r.server_id '
                      'AND d.container_id = r.container_id) AND r.bucket >= '
                      || quote_literal(new_lo) || ' AND r.bucket < ' || quote_literal(new_hi)
                      || ' AND ' || in_r)
            || ' GROUP BY server_id, container_id), '
            'gone AS (DELETE FROM container_metric_windows w USING redo d '
            '          WHERE w.server_id = d.server_id AND w.container_id = d.container_id '
            '            AND (w.server_id, w.container_id) NOT IN '
            '                (SELECT server_id, container_id FROM fresh)) '
            'INSERT INTO container_metric_windows AS w (server_id, container_id, ' || cols || ') '
            'SELECT * FROM fresh '
            'ON CONFLICT (server_id, container_id) DO UPDATE SET '
            'n = excluded.n, c1 = excluded.c1, c2 = excluded.c2, m1 = excluded.m1, '
            'm2 = excluded.m2, p1 = excluded.p1, p2 = excluded.p2, x1 = excluded.x1, '
            'x2 = excluded.x2, y1 = excluded.y1, y2h = excluded.y2h, y2l = excluded.y2l, '
            'xy = excluded.xy, wide = excluded.wide, t_min = excluded.t_min, '
            't_max = excluded.t_max, y_min = excluded.y_min, y_max = excluded.y_max, '
            'lim_min = excluded.lim_min, lim_max = excluded.lim_max, odd = excluded.odd, '
            'a = excluded.a';
    END IF;
    INSERT INTO container_metric_window_span AS s (first_id, last_id, lo, hi)
    VALUES (advance_container_metric_windows.first_id, advance_container_metric_windows.last_id,
            new_lo, new_hi)
    ON CONFLICT ON CONSTRAINT container_metric_window_span_pkey
    DO UPDATE SET lo = excluded.lo, hi = excluded.hi;
    RETURN QUERY SELECT new_lo, new_hi;
END
$$;

-- The function no longer reads floats through their text.
ALTER FUNCTION advance_container_metric_windows(TIMESTAMPTZ, TIMESTAMPTZ, UUID, UUID)
    RESET extra_float_digits;
