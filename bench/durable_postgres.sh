#!/usr/bin/env bash
# A PostgreSQL 15 cluster for the benches that must see the database's real
# cost of a commit: fsync, synchronous_commit and full_page_writes on, WAL as a
# replica would need it (the test services turn all of that off for speed).
# Otherwise sized as the test services' cluster, with pg_stat_statements loaded
# so that a run can be profiled by statement.
#
#   bench/durable_postgres.sh start [DIR]   start (or reuse) it; prints its superuser URL
#   bench/durable_postgres.sh stop [DIR]    stop it (its data stays in DIR for the next start)
#
# DIR defaults to /tmp/vl-bench-durable-pg; the cluster runs as the test services'
# PostgreSQL user (vltest) when started as root. CPUS, when set, is a CPU list
# (taskset's) the server and every backend it starts are confined to.
# EXPLAIN=1 starts it with auto_explain as well: every statement slower than
# EXPLAIN_MIN (default 100ms), nested ones included (a trigger's, a function's,
# whose plans the session keeps), is logged to DIR/data/server.log with its
# EXPLAIN (ANALYZE, BUFFERS), node timings off, and so is every autovacuum and
# autoanalyze with the time it ran. A running cluster started with other
# options is restarted with these.
set -euo pipefail

cmd=${1:?start or stop}
dir=${2:-/tmp/vl-bench-durable-pg}
pg_bin=/usr/lib/postgresql/15/bin
user=vltest
data=$dir/data
as_user=()
if ((EUID == 0)); then as_user=(setpriv --reuid="$user" --regid="$user" --init-groups --); fi

ready() { "$pg_bin/pg_isready" -q -h 127.0.0.1 -p "$(cat "$dir/port")" -U "$user" -d postgres -t 2; }

stop() {
  [[ -f $data/postmaster.pid ]] || return 0
  (cd / && "${as_user[@]}" "$pg_bin/pg_ctl" -D "$data" -m fast -w stop) >/dev/null || true
}

options="-c shared_preload_libraries=pg_stat_statements -c log_min_messages=warning"
if [[ ${EXPLAIN:-0} == 1 ]]; then
  options="-c shared_preload_libraries=pg_stat_statements,auto_explain -c log_min_messages=log \
    -c auto_explain.log_min_duration=${EXPLAIN_MIN:-100ms} -c auto_explain.log_analyze=on \
    -c auto_explain.log_buffers=on -c auto_explain.log_timing=off \
    -c auto_explain.log_nested_statements=on -c log_autovacuum_min_duration=0"
fi

case $cmd in
  start)
    install -d -m 755 "$dir"
    if [[ -f $dir/port ]] && ready 2>/dev/null; then
      if [[ $(cat "$dir/options" 2>/dev/null) == "$options" ]]; then
        echo "postgres://$user@127.0.0.1:$(cat "$dir/port")/postgres?sslmode=disable"
        exit 0
      fi
      stop
    fi
    if [[ ! -f $data/PG_VERSION ]]; then
      install -d -m 700 ${as_user:+-o "$user" -g "$user"} "$data"
      (cd / && "${as_user[@]}" "$pg_bin/initdb" -D "$data" --username="$user" --auth=trust \
        --encoding=UTF8 --locale=C --no-instructions) >"$dir/initdb.log" 2>&1 ||
        { cat "$dir/initdb.log" >&2; exit 1; }
    fi
    port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    echo "$port" >"$dir/port"
    affinity=()
    [[ -n ${CPUS:-} ]] && affinity=(taskset -c "$CPUS")
    # The server outlives this script: it must not keep what the caller had
    # open beyond the standard streams (a bench run under `flock` would leave
    # the lock held by PostgreSQL for as long as the cluster runs).
    for fd in /proc/$$/fd/*; do
      fd=${fd##*/}
      if ((fd > 2)); then eval "exec $fd>&-" 2>/dev/null || true; fi
    done
    (cd / && "${affinity[@]}" "${as_user[@]}" "$pg_bin/pg_ctl" -D "$data" -l "$data/server.log" -w -t 60 \
      -o "-p $port -c listen_addresses=127.0.0.1 -c unix_socket_directories=/tmp \
          -c max_connections=300 -c shared_buffers=128MB -c fsync=on -c synchronous_commit=on \
          -c full_page_writes=on -c wal_level=replica -c max_wal_size=2GB \
          -c checkpoint_timeout=30min -c jit=off -c pg_stat_statements.track=all $options" \
      start) >/dev/null
    echo "$options" >"$dir/options"
    echo "postgres://$user@127.0.0.1:$port/postgres?sslmode=disable"
    ;;
  stop)
    stop
    ;;
  *)
    echo "usage: $0 start|stop [DIR]" >&2
    exit 2
    ;;
esac
