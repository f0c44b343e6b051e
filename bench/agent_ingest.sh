#!/usr/bin/env bash
# Heartbeat ingest at fleet scale: the agent simulator against the real vl-quorlane
# binary, 50 containers per agent and a 20 s period. Prints, per run, heartbeats sent
# and recorded, p50/p99/max latency from the agent's send to the server's "heartbeat
# recorded" line, the first (whole-inventory) heartbeat's p99, the server's RSS and
# threads, and the CPU of the server and of PostgreSQL per heartbeat; then one line
# per run and build side by side.
#
#   VL_TEST_DATABASE_URL=postgres://postgres@127.0.0.1:PORT/postgres?sslmode=disable \
#     [BASELINE=DIR] [ROUNDS=2] [BUSY_LOOPS=4] \
#     bench/agent_ingest.sh [BUILD_DIR] [DURATION] [RUN...]
#
# BUILD_DIR holds bench/agent_sim and cmd/quorlane/vl-quorlane (default build/);
# DURATION is how long heartbeats are measured (default 150s), after a warm-up of WARMUP
# (default 70s) once every session is open; three alert rules are defined, so the
# evaluator runs as it does on a fleet. A RUN is an agent count, with ":busy" for a run
# while BUSY_LOOPS processes spin on their own cores (started and ended here); the
# default is "15000:busy 30000". With BASELINE (a directory holding another build's
# vl-quorlane, e.g. one copied from main before a change) every run is made ROUNDS times
# for each server in turn, A B A B, with this build's simulator. The simulator and the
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
: "${VL_TEST_DATABASE_URL:?set VL_TEST_DATABASE_URL to a superuser URL}"

servers=("$build_dir/cmd/quorlane/vl-quorlane")
names=(this)
if [[ -n ${BASELINE:-} ]]; then
  servers=("$BASELINE/vl-quorlane" "${servers[0]}")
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
trap 'stop_busy; rm -f "$summary"' EXIT

echo "cores: $(nproc); open-file hard limit: $limit; load average: $(cut -d' ' -f1-3 /proc/loadavg)"
for run in "${runs[@]}"; do
  n=${run%%:*}
  busy=0
  [[ $run == *:busy ]] && busy=$busy_loops
  per=$(((n + limit - 2048) / (limit - 1024)))
  ((per >= 1)) || per=1
  for ((r = 1; r <= rounds; r++)); do
    for i in "${!servers[@]}"; do
      server=${servers[$i]}
      ((busy > 0)) && for ((b = 0; b < busy; b++)); do
        (while :; do :; done) &
        busy_pids+=($!)
      done
      load0=$(cut -d' ' -f1 /proc/loadavg)
      echo "== ${names[$i]} ($server), $n agents, round $r, $busy busy loops, $warmup warm-up," \
        "$duration measured; load average $(cut -d' ' -f1-3 /proc/loadavg)"
      out=$("$build_dir/bench/agent_sim" --agents="$n" --containers=50 --period=20s \
        --duration="$duration" --warmup="$warmup" --alert-rules --sessions-per-connection="$per" \
        --quorlane="$server" 2>&1 | grep -v 'level=WARN msg="generated a new credential vault key' ||
        true)
      stop_busy
      echo "$out"
      load1=$(cut -d' ' -f1 /proc/loadavg)
      echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
      p99=$(sed -n 's/^heartbeat latency ms: .*p99=\([0-9.]*\).*/\1/p' <<<"$out")
      first=$(sed -n 's/^first heartbeat latency ms .*p99=\([0-9.]*\).*/\1/p' <<<"$out")
      cpu=$(sed -n 's/^cpu over .*(\([0-9.]*\) ms per heartbeat), postgres .*(\([0-9.]*\) ms per heartbeat).*/\1 \2/p' <<<"$out")
      rss=$(sed -n 's/^server steady state: rss=\([0-9]*\) kB (peak \([0-9]*\) kB) threads=\([0-9]*\) (peak \([0-9]*\)).*/\1 \2 \3 \4/p' <<<"$out")
      rec=$(sed -n 's/^heartbeats sent=\([0-9]*\) recorded=\([0-9]*\).*/\2\/\1/p' <<<"$out")
      read -r cs cp <<<"${cpu:-- -}"
      read -r rs rp th tp <<<"${rss:-0 0 - -}"
      printf '%-8s %6s %-4s r%d load %5s-%-5s recorded %-13s p99 %8s ms  first p99 %8s ms  cpu/hb server %5s ms pg %5s ms  rss %5d MB (peak %5d)  threads %s (peak %s)\n' \
        "${names[$i]}" "$n" "$([[ $busy -gt 0 ]] && echo busy || echo quiet)" "$r" "$load0" "$load1" \
        "${rec:--}" "${p99:--}" "${first:--}" "${cs:--}" "${cp:--}" $((rs / 1024)) $((rp / 1024)) \
        "${th:--}" "${tp:--}" >>"$summary"
    done
  done
done
echo "== summary"
cat "$summary"
