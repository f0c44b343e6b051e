#!/usr/bin/env bash
# Idle footprint of vl-agent: RSS, threads and CPU per heartbeat after a while
# with running containers, against a minimal control plane on loopback.
#   bench/agent_idle.sh [seconds=600] [containers=20]
# TLS=1: the session over TLS with a private CA file (the agent also trusts
# the system's roots, as on a real host; the floor parses them all, as gRPC's
# own TLS set-up does).
# Needs VL_TEST_DOCKER_HOST (an engine with busybox:latest) and a build with
# vl-agent and agent_idle_cp (BUILD_DIR, default ./build); AGENT names another
# vl-agent binary to measure (an older build, for a before/after pair).
set -euo pipefail
duration=${1:-600}
count=${2:-20}
host=${VL_TEST_DOCKER_HOST:?set VL_TEST_DOCKER_HOST to the engine socket URL}
build=${BUILD_DIR:-build}
agent=${AGENT:-$build/cmd/agent/vl-agent}
work=$(mktemp -d /tmp/vl-agent-idle.XXXXXX)
prefix=vl-bench-idle-$$
docker=(docker -H "$host")

cp_pid="" agent_pid="" floor_pid=""
cleanup() {
  [[ -n $agent_pid ]] && kill "$agent_pid" 2>/dev/null || true
  [[ -n $floor_pid ]] && kill "$floor_pid" 2>/dev/null || true
  [[ -n $cp_pid ]] && kill "$cp_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  ids=$("${docker[@]}" ps -aq --filter "name=$prefix" 2>/dev/null || true)
  [[ -n $ids ]] && "${docker[@]}" rm -f $ids >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

for i in $(seq 1 "$count"); do
  "${docker[@]}" run -d --network none --name "$prefix-$i" busybox:latest sleep 1000000 >/dev/null
done

cp_tls=() agent_tls=() floor_tls=() cp_host=127.0.0.1
if [[ ${TLS:-0} == 1 ]]; then
  (cd "$work" &&
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key \
      -out ca.pem -days 1 -subj /CN=vl-bench-ca &&
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout srv.key \
      -out srv.csr -subj /CN=localhost &&
    printf 'subjectAltName=DNS:localhost\n' >ext.cnf &&
    openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem \
      -days 1 -extfile ext.cnf) >/dev/null 2>&1
  cp_tls=(--tls "$work/srv.pem" "$work/srv.key")
  agent_tls=(-tls-ca-file "$work/ca.pem")
  floor_tls=("$work/ca.pem")
  cp_host=localhost
fi
"$build/bench/agent_idle_cp" "${cp_tls[@]}" bench-token floor-token >"$work/cp.log" &
cp_pid=$!
for _ in $(seq 50); do grep -q '^port=' "$work/cp.log" 2>/dev/null && break; sleep 0.1; done
port=$(sed -n 's/^port=//p' "$work/cp.log")

"$agent" -server "$cp_host:$port" "${agent_tls[@]}" -token bench-token -container-host "$host" \
  -state-path "$work/state/identity.json" >"$work/agent.log" 2>&1 &
agent_pid=$!
# RSS after the first minute as well, for the growth over the rest of the run.
early=$((duration > 120 ? 60 : 0))
early_kb=""
if ((early > 0)); then
  sleep "$early"
  early_kb=$(awk '/^VmRSS:/ {print $2}' "/proc/$agent_pid/status")
fi
sleep $((duration - early))

status=/proc/$agent_pid/status
rss_kb=$(awk '/^VmRSS:/ {print $2}' "$status")
hwm_kb=$(awk '/^VmHWM:/ {print $2}' "$status")
threads=$(awk '/^Threads:/ {print $2}' "$status")
anon_kb=$(awk '/^RssAnon:/ {print $2}' "$status")
file_kb=$(awk '/^RssFile:/ {print $2}' "$status")
pss_kb=$(awk '/^Pss:/ {print $2}' "/proc/$agent_pid/smaps_rollup")
read -r -a stat <"/proc/$agent_pid/stat"
ticks=$((stat[13] + stat[14]))
hz=$(getconf CLK_TCK)
beats=$(grep -c '^heartbeat' "$work/cp.log" || true)
last=$(grep '^heartbeat' "$work/cp.log" | tail -1)

echo "duration_s=$duration containers=$count cores=$(nproc)"
echo "rss_kb=$rss_kb (anon $anon_kb, file $file_kb) pss_kb=$pss_kb peak_rss_kb=$hwm_kb threads=$threads"
echo "cpu_s=$(awk -v t="$ticks" -v hz="$hz" 'BEGIN {printf "%.2f", t / hz}') heartbeats=$beats" \
     "cpu_ms_per_heartbeat=$(awk -v t="$ticks" -v hz="$hz" -v b="$beats" 'BEGIN {if (b > 0) printf "%.1f", t * 1000 / hz / b; else print "n/a"}')"
echo "last: $last"
if [[ -n $early_kb ]]; then
  echo "rss_at_60s_kb=$early_kb growth_kb_per_hour=$(awk -v a="$early_kb" -v b="$rss_kb" -v s=$((duration - early)) 'BEGIN {printf "%.0f", (b - a) * 3600 / s}')"
fi
# Where the resident pages are: each mapped file (text, data and relocated pages
# together), the heap, thread stacks and other anonymous memory, largest first.
mappings() {
  awk '
    /^[0-9a-f]+-[0-9a-f]+ / {
      split($1, r, "-"); perms = $2; name = $6
      if (name == "") name = "[anon]"
      next
    }
    /^Rss:/ { rss[name] += $2; if (name ~ /^\// && perms ~ /x/) text[name] += $2 }
    END {
      printf "%-48s %8s %8s\n", "mapping", "rss_kb", "text_kb"
      n = 0
      for (k in rss) if (rss[k] > 0) order[++n] = k
      for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (rss[order[j]] > rss[order[i]]) { t = order[i]; order[i] = order[j]; order[j] = t }
      for (i = 1; i <= n; i++) { k = order[i]; sub(/.*\//, "", k); printf "%-48s %8d %8d\n", k, rss[order[i]], text[order[i]] }
    }' "$1"
}
mappings "/proc/$agent_pid/smaps" >"$work/mappings.txt"
kill "$agent_pid" 2>/dev/null || true
wait "$agent_pid" 2>/dev/null || true
agent_pid=""

# The library floor: the least process that holds a session (agent_floor), for
# a while after the agent has gone.
"$build/bench/agent_floor" "$port" floor-token "${floor_tls[@]}" >"$work/floor.log" 2>&1 &
floor_pid=$!
sleep "${FLOOR_SECONDS:-30}"
floor_kb=$(awk '/^VmRSS:/ {print $2}' "/proc/$floor_pid/status")
floor_anon_kb=$(awk '/^RssAnon:/ {print $2}' "/proc/$floor_pid/status")
echo "floor_rss_kb=$floor_kb (anon $floor_anon_kb) agent_above_floor_kb=$((rss_kb - floor_kb))"
cat "$work/mappings.txt"
echo "floor:"
mappings "/proc/$floor_pid/smaps"
