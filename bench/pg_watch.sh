#!/usr/bin/env bash
# What PostgreSQL spends a bench's time on: started beside a bench (agent_ingest.sh
# starts it for the measured part), it resets pg_stat_statements, samples what every
# backend waits for twice a second for SECONDS, then prints the top statements by
# execution time, the wait events seen, the WAL written and the heap and index work
# of the busiest database's tables (updates, HOT updates, dead tuples, blocks read).
#
#   bench/pg_watch.sh SUPERUSER_URL SECONDS
set -euo pipefail

url=${1:?superuser URL}
secs=${2:?seconds}
q() { psql "$url" -XAtq -F $'\t' -c "$1"; }

q "SET client_min_messages = warning; CREATE EXTENSION IF NOT EXISTS pg_stat_statements" >/dev/null
q "SELECT pg_stat_statements_reset()" >/dev/null
q "SELECT pg_stat_reset_shared('wal')" >/dev/null
waits=$(mktemp)
trap 'rm -f "$waits" "$waits.commits" "$waits.cpu0" "$waits.cpu1"' EXIT
# The busiest database is the one that committed most in the window (a
# cluster kept between runs holds the databases of earlier ones).
q "SELECT datname, xact_commit FROM pg_stat_database WHERE datname IS NOT NULL" >"$waits.commits"
# CPU by kind of PostgreSQL process: each child of the postmaster now and at
# the end, and the postmaster's count of its ended children (autovacuum
# workers and backends that came and went).
tick=$(getconf CLK_TCK)
postmaster=$(head -1 "$(q "SHOW data_directory")/postmaster.pid" 2>/dev/null || true)
cpu_by_kind() {
  [[ -n $postmaster ]] || return 0
  local pid kind
  for pid in $(pgrep -P "$postmaster"); do
    kind=$(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | sed -E 's/^postgres: //;
      s/^(autovacuum (worker|launcher)|walwriter|checkpointer|background writer|logical replication launcher|archiver).*/\1/;
      s/^[^ ]+ [^ ]+ [0-9.]+\([0-9]+\).*/client backends/') || continue
    awk -v p="$pid" -v k="$kind" '{sub(/^.*\) /, ""); print p "\t" $12 + $13 "\t" k}' \
      "/proc/$pid/stat" 2>/dev/null || true
  done
  awk '{sub(/^.*\) /, ""); print "ended\t" $14 + $15 "\tended processes (autovacuum workers, backends)"}' \
    "/proc/$postmaster/stat"
}
cpu_by_kind >"$waits.cpu0"
end=$((SECONDS + secs))
t0=$SECONDS
samples=0
while ((SECONDS < end)); do
  q "SELECT coalesce(wait_event_type || ':' || wait_event, 'on CPU') FROM pg_stat_activity
     WHERE state = 'active' AND backend_type = 'client backend' AND pid <> pg_backend_pid()" >>"$waits"
  samples=$((samples + 1))
  sleep 0.5
done

cpu_by_kind >"$waits.cpu1"
wall=$((SECONDS - t0))
echo "== PostgreSQL's CPU by kind of process ($wall s; cores)"
awk -F'\t' -v tick="$tick" -v wall="$wall" '
  NR == FNR { before[$1] = $2; next }
  { seen[$1] = 1; d = $2 - ($1 in before ? before[$1] : 0); used[$3] += d; all += d }
  END {
    # A process that ended in the window is counted whole among the ended.
    for (p in before) if (!(p in seen)) { used["ended processes (autovacuum workers, backends)"] -= before[p]; all -= before[p] }
    for (k in used) printf "%6.2f  %s\n", used[k] / tick / wall, k; printf "%6.2f  all\n", all / tick / wall }' \
  "$waits.cpu0" "$waits.cpu1" | sort -rn
echo "== statements by execution time ($secs s; time is wall time, waits included)"
q "SELECT round((total_exec_time / 1000)::numeric, 1) || ' s', calls, round(mean_exec_time::numeric, 3) || ' ms',
          round((total_plan_time / 1000)::numeric, 1) || ' s plan', shared_blks_read || ' read',
          (wal_bytes / 1048576)::bigint || ' MiB WAL', left(regexp_replace(query, '\s+', ' ', 'g'), 110)
     FROM pg_stat_statements ORDER BY total_exec_time DESC LIMIT 12"
echo "== active backends by what they wait for ($samples samples, count = backend-samples)"
sort "$waits" | uniq -c | sort -rn | head -12
echo "== WAL"
q "SELECT wal_records || ' records', wal_fpi || ' full pages', pg_size_pretty(wal_bytes),
          wal_write || ' writes', wal_sync || ' syncs', round(wal_sync_time::numeric / 1000, 1) || ' s sync'
     FROM pg_stat_wal"
db=$(q "SELECT s.datname FROM pg_stat_database s JOIN pg_database d ON d.datname = s.datname
         LEFT JOIN (SELECT split_part(l, E'\t', 1) AS datname, split_part(l, E'\t', 2)::bigint AS n
                      FROM regexp_split_to_table(\$b\$$(cat "$waits.commits")\$b\$, E'\n') l) b
           ON b.datname = s.datname
         WHERE d.datallowconn AND NOT d.datistemplate AND s.datname <> 'postgres'
         ORDER BY s.xact_commit - coalesce(b.n, 0) DESC LIMIT 1")
[[ -n $db ]] || exit 0
echo "== tables of $db by rows written"
psql "${url%/*}/$db?${url#*\?}" -XAtq -F $'\t' -c "
  SELECT relname, n_tup_ins || ' ins', n_tup_upd || ' upd', n_tup_hot_upd || ' hot', n_tup_del || ' del',
         n_dead_tup || ' dead', autovacuum_count || ' autovacuum',
         autoanalyze_count || ' autoanalyze' || coalesce(' (last ' || to_char(last_autoanalyze AT TIME ZONE 'UTC', 'HH24:MI:SS') || ')', '')
    FROM pg_stat_user_tables WHERE n_tup_ins + n_tup_upd + n_tup_del > 0
   ORDER BY n_tup_ins + n_tup_upd + n_tup_del DESC LIMIT 12"
echo "== tables of $db by blocks read from outside shared buffers (since the database was made)"
psql "${url%/*}/$db?${url#*\?}" -XAtq -F $'\t' -c "
  SELECT relname, heap_blks_read || ' heap', coalesce(idx_blks_read, 0) || ' index',
         heap_blks_hit + coalesce(idx_blks_hit, 0) || ' hit'
    FROM pg_statio_user_tables WHERE heap_blks_read + coalesce(idx_blks_read, 0) > 0
   ORDER BY heap_blks_read + coalesce(idx_blks_read, 0) DESC LIMIT 8"
