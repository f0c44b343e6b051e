#!/usr/bin/env bash
# Heartbeat ingest at fleet scale: the agent simulator against the real vl-quorlane
# binary, 50 containers per agent and a 20 s period. Prints, per run, heartbeats sent
# and recorded, p50/p99/max latency from the agent's send to the server's "heartbeat
# recorded" line, the first (whole-inventory) heartbeat's p99, the server's RSS and
# threads, and the CPU of the server and of PostgreSQL per heartbeat; then one line
# per run and build side by side.
#
#   [BASELINE=DIR] [ROUNDS=2] [BUSY_LOOPS=4] [DURABLE=1] [PROFILE=1] [CPUS=LIST] \
#     bench/agent_ingest.sh [BUILD_DIR] [DURATION] [RUN...]
#
# BUILD_DIR holds bench/agent_sim and cmd/quorlane/vl-quorlane (default build/);
# DURATION is how long heartbeats are measured (default 150s), after a warm-up of WARMUP
# (default 70s) once every session is open; three alert rules are defined, so the
# evaluator runs as it does on a fleet. A RUN is an agent count, with ":busy" for a run
# while BUSY_LOOPS processes spin on their own cores (started and ended here), or
# ":overload" for one with the machine oversubscribed twice over (as many busy loops as
# twice its cores, OVERLOAD_LOOPS to say otherwise) and the agents' connections pinging
# as vl-agent's do (KEEPALIVE, default 10s:10s): it also prints the sessions that ended
# early and why, the heartbeats the server read and recorded, and its threads before,
# during and after; the default is "15000:busy 30000".
#
# The database is durable (fsync, synchronous_commit and full page writes on: a cluster
# of bench/durable_postgres.sh, kept between runs) unless DURABLE=0, which takes
# VL_TEST_DATABASE_URL as it is (the test services' cluster runs with fsync off, which
# hides the flush every commit waits for). PROFILE=1 also prints, for each run, where
# PostgreSQL's time went in the warm-up (the first inventories) and in the measured part
# (bench/pg_watch.sh). EXPLAIN=1 (with DURABLE=1) starts the cluster with
# auto_explain (bench/durable_postgres.sh): each run's slow plans, nested
# statements included, and its autovacuums are kept in a log of their own
# (EXPLAIN_DIR, default /tmp) and digested by bench/explain_digest.py, the plan
# nodes by the blocks they read. CPUS confines the
# simulator, the server, the busy loops and a durable cluster started here to a CPU
# list, so that an overloaded run oversubscribes those cores and not a shared
# machine's. With BASELINE (a directory holding another build's
# vl-quorlane, e.g. one copied from main before a change) every run is made ROUNDS times
# for each server in turn, A B A B, with this build's simulator (BASELINE_SIM: the
# other build's, so that its server runs on its own schema). The simulator and the
# server each hold one descriptor per connection: above the open-file limit, sessions
# share connections (printed), as HTTP/2 allows.
set -euo pipefail

repo_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd -P)
build_dir=$(cd "${1:-$repo_root/build}" && pwd -P)
duration=${2:-150s}
warmup=${WARMUP:-70s}
rounds=${ROUNDS:-1}
busy_loops=${BUSY_LOOPS:-4}
shift $(($# > 2 ? 2 : $#))
runs=("$@")
((${#runs[@]})) || runs=(15000:busy 30000)
cpus=${CPUS:-}
affinity=()
cores=$(nproc)
if [[ -n $cpus ]]; then
  affinity=(taskset -c "$cpus")
  cores=$(taskset -c "$cpus" nproc)
fi
explain_log=
if [[ ${DURABLE:-1} == 1 ]]; then
  VL_TEST_DATABASE_URL=$(CPUS=$cpus EXPLAIN=${EXPLAIN:-0} "$repo_root/bench/durable_postgres.sh" start)
  export VL_TEST_DATABASE_URL
  [[ ${EXPLAIN:-0} == 1 ]] && explain_log=/tmp/vl-bench-durable-pg/data/server.log
fi
: "${VL_TEST_DATABASE_URL:?set VL_TEST_DATABASE_URL to a superuser URL (or DURABLE=1)}"
pg_settings=$(psql "$VL_TEST_DATABASE_URL" -XAtq -c \
  "SELECT string_agg(name || '=' || setting, ' ' ORDER BY name) FROM pg_settings
    WHERE name IN ('fsync', 'synchronous_commit', 'full_page_writes', 'shared_buffers')")
ka=${KEEPALIVE:-10s:10s}

servers=("$build_dir/cmd/quorlane/vl-quorlane")
sims=("$build_dir/bench/agent_sim")
names=(this)
if [[ -n ${BASELINE:-} ]]; then
  servers=("$BASELINE/vl-quorlane" "${servers[0]}")
  # BASELINE_SIM: that build's simulator, so that its server runs on its own schema.
  sims=("${BASELINE_SIM:-${sims[0]}}" "${sims[0]}")
  names=(baseline this)
  ((rounds >= 2)) || rounds=2
fi
limit=$(ulimit -Hn)
summary=$(mktemp)
busy_pids=()
stop_busy() {
  for p in "${busy_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${busy_pids[@]}"; do wait "$p" 2>/dev/null || true; done
  busy_pids=()
}
trap 'stop_busy; rm -f "$summary" "$summary.watch" "$summary.out"' EXIT

echo "cores: $(nproc)${cpus:+ (this bench on $cores of them: $cpus)}; open-file hard limit: $limit;" \
  "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "postgres: $pg_settings"
for run in "${runs[@]}"; do
  n=${run%%:*}
  busy=0
  extra=()
  kind=quiet
  [[ $run == *:busy ]] && busy=$busy_loops kind=busy
  if [[ $run == *:overload ]]; then
    busy=${OVERLOAD_LOOPS:-$((2 * cores))} kind=overload
    extra=(--keepalive-time="${ka%%:*}" --keepalive-timeout="${ka##*:}")
  fi
  per=$(((n + limit - 2048) / (limit - 1024)))
  ((per >= 1)) || per=1
  for ((r = 1; r <= rounds; r++)); do
    for i in "${!servers[@]}"; do
      server=${servers[$i]}
      ((busy > 0)) && for ((b = 0; b < busy; b++)); do
        "${affinity[@]}" bash -c 'while :; do :; done' &
        busy_pids+=($!)
      done
      load0=$(cut -d' ' -f1 /proc/loadavg)
      echo "== ${names[$i]} ($server), $n agents, round $r, $busy busy loops, $warmup warm-up," \
        "$duration measured; load average $(cut -d' ' -f1-3 /proc/loadavg)"
      watch_pid=
      : >"$summary.out"
      [[ -z $explain_log ]] || explain_from=$(stat -c %s "$explain_log")
      if [[ ${PROFILE:-0} == 1 ]]; then
        secs=${duration%s}
        wsecs=${warmup%s}
        # The measured part begins a warm-up after every session is open.
        # The warm-up holds the first wave of whole inventories: what PostgreSQL
        # spent on it is reported apart, before the measured part's profile.
        (until grep -q '^sessions opened' "$summary.out" 2>/dev/null; do sleep 0.2; done
        t0=$SECONDS
        echo "== the warm-up (the first inventories come in its first period)"
        "$repo_root/bench/pg_watch.sh" "$VL_TEST_DATABASE_URL" $((wsecs > 10 ? wsecs - 5 : wsecs))
        left=$((t0 + wsecs + 5 - SECONDS))
        ((left <= 0)) || sleep "$left"
        echo "== the measured part"
        "$repo_root/bench/pg_watch.sh" "$VL_TEST_DATABASE_URL" $((secs > 20 ? secs - 10 : secs))) \
          >"$summary.watch" 2>&1 &
        watch_pid=$!
      fi
      out=$("${affinity[@]}" stdbuf -oL "${sims[$i]}" --agents="$n" --containers=50 \
        --period=20s --duration="$duration" --warmup="$warmup" --alert-rules \
        --sessions-per-connection="$per" --quorlane="$server" "${extra[@]}" 2>&1 |
        grep --line-buffered -v 'level=WARN msg="generated a new credential vault key' |
        tee "$summary.out" || true)
      stop_busy
      if [[ -n $watch_pid ]]; then
        wait "$watch_pid" 2>/dev/null || true
        out+=$'\n'$(cat "$summary.watch")
      fi
      echo "$out"
      if [[ -n $explain_log ]]; then
        kept=${EXPLAIN_DIR:-/tmp}/vl-bench-explain-${names[$i]}-$n-r$r.log
        tail -c +$((explain_from + 1)) "$explain_log" >"$kept"
        echo "== auto_explain of this run (the log kept in $kept)"
        python3 "$repo_root/bench/explain_digest.py" "$kept"
      fi
      load1=$(cut -d' ' -f1 /proc/loadavg)
      echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
      p99=$(sed -n 's/^heartbeat latency ms: .*p99=\([0-9.]*\).*/\1/p' <<<"$out")
      first=$(sed -n 's/^first heartbeat latency ms .*p99=\([0-9.]*\).*/\1/p' <<<"$out")
      cpu=$(sed -n 's/^cpu over .*(\([0-9.]*\) ms per heartbeat), postgres .*(\([0-9.]*\) ms per heartbeat).*/\1 \2/p' <<<"$out")
      rss=$(sed -n 's/^server steady state: rss=\([0-9]*\) kB (peak \([0-9]*\) kB) threads=\([0-9]*\) (peak \([0-9]*\)).*/\1 \2 \3 \4/p' <<<"$out")
      rec=$(sed -n 's/^heartbeats sent=\([0-9]*\) recorded=\([0-9]*\).*/\2\/\1/p' <<<"$out")
      read -r cs cp <<<"${cpu:-- -}"
      read -r rs rp th tp <<<"${rss:-0 0 - -}"
      line=$(printf '%-8s %6s %-8s r%d load %5s-%-5s recorded %-13s p99 %8s ms  first p99 %8s ms  cpu/hb server %5s ms pg %5s ms  rss %5d MB (peak %5d)  threads %s (peak %s)' \
        "${names[$i]}" "$n" "$kind" "$r" "$load0" "$load1" \
        "${rec:--}" "${p99:--}" "${first:--}" "${cs:--}" "${cp:--}" $((rs / 1024)) $((rp / 1024)) \
        "${th:--}" "${tp:--}")
      if [[ $kind == overload ]]; then
        ended=$(sed -n 's/.*sessions_ended_early=\([0-9]*\).*/\1/p' <<<"$out" | head -1)
        before=$(sed -n 's/^server before sessions: .*threads=\([0-9]*\).*/\1/p' <<<"$out")
        after=$(sed -n 's/^server after the agents left: .*threads=\([0-9]*\).*/\1/p' <<<"$out")
        read_n=$(sed -n 's/.*agent service stopped.*heartbeats_read=\([0-9]*\).*/\1/p' <<<"$out")
        stored=$(sed -n 's/.*agent service stopped.*heartbeats_recorded=\([0-9]*\).*/\1/p' <<<"$out")
        line+=$(printf '  ended early %s  read/stored %s/%s  threads before/after %s/%s' \
          "${ended:--}" "${read_n:--}" "${stored:--}" "${before:--}" "${after:--}")
      fi
      echo "$line" >>"$summary"
    done
  done
done
echo "== summary"
cat "$summary"
