#!/usr/bin/env bash
# Load on the REST front door with wrk: GET /api/servers with 500 stored servers
# (signed in: each request checked against the user's live role and session version) and GET /api/health,
# 64 connections each, against a real vl-quorlane and PostgreSQL, and in the same run
# against raw_http, a minimal thread-per-connection Beast server that answers the very
# bytes vl-quorlane answered. Prints each side and the ratio.
#
#   VL_TEST_DATABASE_URL=postgres://postgres@127.0.0.1:PORT/postgres?sslmode=disable \
#     bench/rest_wrk.sh [BUILD_DIR] [DURATION]
#
# BUILD_DIR holds the built vl-quorlane, vl-schema-apply and bench/raw_http (default
# build/); DURATION is wrk's -d (default 15s). It makes a database of its own and drops
# it afterwards. CLOSE=1 adds the same runs with "Connection: close"; PRELOAD=lib.so runs
# vl-quorlane with that library preloaded (to compare allocators). HOLD=1 adds a health
# run while another process (rest_hold.py) holds 10,000 idle connections and 2,000 open
# server streams of 40 viewers. HEARTBEATS=1 makes the 500 servers agents instead: the
# agent simulator (bench/agent_sim --attach, from SIM_BUILD_DIR, default BUILD_DIR) keeps
# a session per server and sends a heartbeat with 50 containers every 20 s during the
# runs, and GET /api/containers of one server is measured as well; the CPU that the
# heartbeats alone cost is printed first, over a run's length without requests. Cores
# are pinned: SERVER_CPUS (default 0-3) for both servers, WRK_CPUS (4-5) and HOLD_CPUS
# (6-7, also the simulator's); the server's thread count is printed.
# PERF=FILE records vl-quorlane with `perf record -g` during a health run of its own at
# 64 connections (then `perf report -i FILE --no-children`; PERF_PATH=/api/servers profiles
# that signed-in route instead, "{server}" in it standing for a listed server's id; PERF_FLAGS replaces -g, e.g. "--call-graph dwarf");
# SERVER_LOG=FILE keeps vl-quorlane's log. ROUNDS=N compares health N
# times, the two servers in turn; ONLY=health leaves out the list routes, ONLY=servers the health runs.
set -euo pipefail
# Descriptors for the held connections, in the server and the holder.
ulimit -n "$(ulimit -Hn)"
server_cpus=${SERVER_CPUS:-0-3} wrk_cpus=${WRK_CPUS:-4-5} hold_cpus=${HOLD_CPUS:-6-7}

repo_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd -P)
build_dir=$(cd "${1:-$repo_root/build}" && pwd -P)
duration=${2:-15s}
admin_url=${VL_TEST_DATABASE_URL:?set VL_TEST_DATABASE_URL to a superuser URL}
command -v wrk >/dev/null || { echo "rest_wrk: wrk is not installed (apt-get install wrk)" >&2; exit 1; }

db=vl_bench_rest_$$
db_url=$(sed -E "s#/[^/?]+(\?|$)#/$db\1#" <<<"$admin_url")
work=$(mktemp -d)
port=$((20000 + RANDOM % 20000))
raw_port=$((port + 2))
server_pid="" raw_pid="" hold_pid="" sim_pid=""
heartbeats=${HEARTBEATS:-0}
cleanup() {
  # Each step on its own: a killed process's status must not stop the rest.
  if [[ -n $sim_pid ]]; then kill -TERM "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; fi
  if [[ -n $hold_pid ]]; then kill -TERM "$hold_pid" 2>/dev/null || true; wait "$hold_pid" 2>/dev/null || true; fi
  if [[ -n $raw_pid ]]; then kill -TERM "$raw_pid" 2>/dev/null || true; wait "$raw_pid" 2>/dev/null || true; fi
  if [[ -n $server_pid ]]; then kill -TERM "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  psql -X -q "$admin_url" -c "DROP DATABASE IF EXISTS $db WITH (FORCE)" >/dev/null 2>&1 || true
  [[ -n ${SERVER_LOG:-} ]] && cp "$work/server.log" "$SERVER_LOG"
  rm -rf "$work"
}
trap cleanup EXIT

psql -X -q "$admin_url" -c "CREATE DATABASE $db"
"$build_dir/cmd/schema-apply/vl-schema-apply" "$db_url" >/dev/null
[[ $heartbeats == 1 ]] || psql -X -q "$db_url" -c "INSERT INTO servers (name, hostname, os, arch, agent_version, agent_token_hash, status,
    last_heartbeat_at, last_resources, created_at)
  SELECT 'host-' || i, 'host-' || i, 'linux', 'amd64', '1.0.0', md5(i::text), 'online', now(),
    '{\"cpuPercent\": 12.5, \"memPercent\": 40.1, \"diskPercent\": 63.2, \"totalMemoryBytes\": 8589934592, \"numCpus\": 4}',
    now() - i * interval '1 minute'
  FROM generate_series(1, 500) AS i"

(cd "$work" && DATABASE_URL=$db_url ADMIN_PASSWORD=bench-password JWT_SECRET=bench \
  LD_PRELOAD=${PRELOAD:-} exec taskset -c "$server_cpus" \
  "$build_dir/cmd/quorlane/vl-quorlane" --http-addr=127.0.0.1:$port --grpc-addr=127.0.0.1:$((port + 1)) \
  >"$work/server.log" 2>&1) &
server_pid=$!
for _ in $(seq 100); do
  curl -fs "http://127.0.0.1:$port/api/health" >/dev/null && break
  sleep 0.1
done
if [[ $heartbeats == 1 ]]; then
  # The simulator's servers are made in the database; the first heartbeat of each
  # comes within one period of its session, so the runs start a period later.
  VL_TEST_DATABASE_URL=$admin_url taskset -c "$hold_cpus" "${SIM_BUILD_DIR:-$build_dir}/bench/agent_sim" \
    --attach=127.0.0.1:$((port + 1)) --database="$db_url" --agents=500 --containers=50 \
    --period=20s --duration=2h >"$work/sim.log" 2>&1 &
  sim_pid=$!
  for _ in $(seq 600); do grep -q beating "$work/sim.log" 2>/dev/null && break; sleep 0.2; done
  cat "$work/sim.log"
  sleep 21
fi
token=$(curl -fs -X POST "http://127.0.0.1:$port/api/auth/login" \
  -d '{"email":"admin@localhost","password":"bench-password"}' | sed -E 's/.*"token":"([^"]+)".*/\1/')
count=$(curl -fs -H "Authorization: Bearer $token" "http://127.0.0.1:$port/api/servers" | grep -o '"id"' | wc -l)
echo "servers listed: $count; cores: $(nproc); load average: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "pinned: servers on $server_cpus, wrk on $wrk_cpus, holder on $hold_cpus"
threads() { awk '/^Threads:/ { print $2 }' "/proc/$server_pid/status"; }
[[ -n ${PRELOAD:-} ]] && echo "vl-quorlane preloaded with $PRELOAD"

# The raw server answers exactly what vl-quorlane answered (headers as sent, body as sent).
capture() {
  local path=$1 out=$2
  shift 2
  exec 3<>"/dev/tcp/127.0.0.1/$port"
  printf 'GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n%sConnection: close\r\n\r\n' "$path" "$*" >&3
  cat <&3 >"$out.close"
  exec 3<&-
  # The keep-alive answer: the same bytes without the close header.
  python3 - "$out.close" "$out" <<'EOF'
import sys
raw = open(sys.argv[1], 'rb').read()
head, body = raw.split(b'\r\n\r\n', 1)
lines = [l for l in head.split(b'\r\n') if not l.lower().startswith(b'connection:')]
open(sys.argv[2], 'wb').write(b'\r\n'.join(lines) + b'\r\n\r\n' + body)
EOF
}
capture /api/servers "$work/servers.http" "Authorization: Bearer $token"$'\r\n'
capture /api/health "$work/health.http"
one_server=$(curl -fs -H "Authorization: Bearer $token" "http://127.0.0.1:$port/api/servers" |
  sed -E 's/^\[\{"id":"([^"]+)".*/\1/')
containers_path="/api/containers?serverId=$one_server"
[[ $heartbeats == 1 ]] && capture "$containers_path" "$work/containers.http" "Authorization: Bearer $token"$'\r\n'

head -c 300 "$work/servers.http" | sed -n '1,/^\r$/p' | sed 's/^/  servers answer: /'
raw_routes=("/api/servers=$work/servers.http" "/api/health=$work/health.http")
[[ $heartbeats == 1 ]] && raw_routes+=("$containers_path=$work/containers.http")
taskset -c "$server_cpus" "$build_dir/bench/raw_http" "$raw_port" "${raw_routes[@]}" \
  >"$work/raw.log" 2>&1 &
raw_pid=$!
for _ in $(seq 50); do grep -q ready "$work/raw.log" 2>/dev/null && break; sleep 0.1; done

# CPU of a process in clock ticks (user + system); pg_ticks: of our PostgreSQL, its
# ended backends (reaped by the postmaster) and its live ones together.
ticks() { awk '{ sub(/.*\) /, ""); print $12 + $13 + ($14 + $15) * with_children }' with_children="${2:-0}" "/proc/$1/stat"; }
postmaster=$(head -1 "$(psql -X -Atq "$admin_url" -c 'SHOW data_directory')/postmaster.pid" 2>/dev/null || true)
pg_ticks() {
  [[ -n $postmaster && -r /proc/$postmaster/stat ]] || { echo 0; return; }
  local t
  t=$(ticks "$postmaster" 1)
  for c in $(ps -o pid= --ppid "$postmaster"); do t=$((t + $(ticks "$c" 2>/dev/null || echo 0))); done
  echo "$t"
}
hz=$(getconf CLK_TCK)
# Whole reads of the server list (the heartbeats' updates go by the index).
list_reads() { psql -X -Atq "$db_url" -c "SELECT seq_scan FROM pg_stat_user_tables WHERE relname = 'servers'"; }

# wrk's summary as "requests/s p50 p99 requests" (latencies in ms).
measure() {
  taskset -c "$wrk_cpus" wrk -t2 -c64 -d"$duration" --latency "$@" | awk '
    function ms(v) { if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0; if (v ~ /s$/) return v * 1000; return v }
    /Requests\/sec/ { rps = $2 }
    / requests in / { n = $1 }
    / 50%/ { p50 = ms($2) }
    / 99%/ { p99 = ms($2) }
    /Non-2xx/ { bad = $NF }
    /Socket errors/ { errs = $0 }
    END { printf "%.0f %.2f %.2f %d %s\n", rps, p50, p99, n, (bad != "" ? "non-2xx=" bad : "") (errs != "" ? " " errs : "") }'
}
compare() {
  local name=$1
  shift
  local ours raw
  local s0 p0 s1 p1
  s0=$(ticks "$server_pid") p0=$(pg_ticks) q0=$(list_reads)
  ours=$(measure "$@" "http://127.0.0.1:$port$path")
  s1=$(ticks "$server_pid") p1=$(pg_ticks)
  sleep 1  # PostgreSQL's statistics lag by up to a second
  q1=$(list_reads)
  local w0 w1
  w0=$(ticks "$raw_pid")
  raw=$(measure "$@" "http://127.0.0.1:$raw_port$path")
  w1=$(ticks "$raw_pid")
  read -r o_rps o_p50 o_p99 o_n o_rest <<<"$ours"
  read -r r_rps r_p50 r_p99 r_n r_rest <<<"$raw"
  printf '%-44s vl-quorlane %7s req/s p50 %6s ms p99 %7s ms %s\n' "$name" "$o_rps" "$o_p50" "$o_p99" "$o_rest"
  printf '%-44s             CPU per request: server %s ms, PostgreSQL %s ms\n' "" \
    "$(awk -v t=$((s1 - s0)) -v n="$o_n" -v hz="$hz" 'BEGIN { printf "%.3f", (n > 0 ? t * 1000 / hz / n : 0) }')" \
    "$(awk -v t=$((p1 - p0)) -v n="$o_n" -v hz="$hz" 'BEGIN { printf "%.3f", (n > 0 ? t * 1000 / hz / n : 0) }')"
  printf '%-44s             sequential reads of the servers table: %s\n' "" "$((q1 - q0))"
  printf '%-44s raw Beast   %7s req/s p50 %6s ms p99 %7s ms %s\n' "" "$r_rps" "$r_p50" "$r_p99" "$r_rest"
  printf '%-44s             CPU per request: raw server %s ms\n' "" \
    "$(awk -v t=$((w1 - w0)) -v n="$r_n" -v hz="$hz" 'BEGIN { printf "%.3f", (n > 0 ? t * 1000 / hz / n : 0) }')"
  printf '%-44s ratio %s %%\n' "" "$(awk -v a="$o_rps" -v b="$r_rps" 'BEGIN { printf "%.0f", (b > 0 ? 100 * a / b : 0) }')"
}
if [[ $heartbeats == 1 ]]; then
  s0=$(ticks "$server_pid") p0=$(pg_ticks)
  secs=$(awk -v d="$duration" 'BEGIN { sub(/s$/, "", d); print d + 0 }')
  sleep "$secs"
  s1=$(ticks "$server_pid") p1=$(pg_ticks)
  printf 'heartbeats alone over %s s: server %s cores, PostgreSQL %s cores\n' "$secs" \
    "$(awk -v t=$((s1 - s0)) -v s="$secs" -v hz="$hz" 'BEGIN { printf "%.3f", t / hz / s }')" \
    "$(awk -v t=$((p1 - p0)) -v s="$secs" -v hz="$hz" 'BEGIN { printf "%.3f", t / hz / s }')"
fi
if [[ ${ONLY:-} != health ]]; then
  path=/api/servers
  compare "GET /api/servers (500 servers, 64 conns)" -H "Authorization: Bearer $token"
  if [[ $heartbeats == 1 ]]; then
    path=$containers_path
    compare "GET /api/containers?serverId= (50, 64 conns)" -H "Authorization: Bearer $token"
  fi
fi
path=/api/health
if [[ -n ${PERF:-} ]]; then
  # A run of its own: the recording slows the server, so it is not compared.
  perf record ${PERF_FLAGS:--g} -o "$PERF" -p "$server_pid" >/dev/null 2>&1 &
  perf_pid=$!
  sleep 1
  if [[ -n ${PERF_PATH:-} ]]; then
    perf_path=${PERF_PATH//\{server\}/$one_server}
    echo "profiled run of $perf_path (not compared):" \
      "$(measure -H "Authorization: Bearer $token" "http://127.0.0.1:$port$perf_path")"
  else
    echo "profiled run (not compared): $(measure "http://127.0.0.1:$port$path")"
  fi
  kill -INT "$perf_pid"
  wait "$perf_pid" || true
fi
# ROUNDS=N: N rounds of the two servers one after the other.
for ((round = 1; round <= ${ROUNDS:-1}; round++)); do
  [[ ${ONLY:-} == servers ]] && break
  compare "GET /api/health (64 conns), round $round"
done
if [[ ${CLOSE:-0} == 1 ]]; then
  path=/api/servers
  compare "GET /api/servers, Connection: close" -H "Authorization: Bearer $token" -H "Connection: close"
  path=/api/health
  compare "GET /api/health, Connection: close" -H "Connection: close"
fi
echo "server threads after the runs: $(threads)"
if [[ $heartbeats == 1 ]]; then
  kill -TERM "$sim_pid" 2>/dev/null || true
  wait "$sim_pid" 2>/dev/null || true
  sim_pid=""
  tail -1 "$work/sim.log"
fi
if [[ ${HOLD:-0} == 1 ]]; then
  server_id=$(curl -fs -H "Authorization: Bearer $token" "http://127.0.0.1:$port/api/servers" |
    sed -E 's/^\[\{"id":"([^"]+)".*/\1/')
  : >"$work/tokens"
  for i in $(seq 40); do
    curl -fs -X POST -H "Authorization: Bearer $token" "http://127.0.0.1:$port/api/users" \
      -d "{\"email\":\"viewer$i@bench.local\",\"password\":\"viewer-password-$i\",\"role\":\"viewer\"}" >/dev/null
    curl -fs -X POST "http://127.0.0.1:$port/api/auth/login" \
      -d "{\"email\":\"viewer$i@bench.local\",\"password\":\"viewer-password-$i\"}" |
      sed -E 's/.*"token":"([^"]+)".*/\1/' >>"$work/tokens"
  done
  taskset -c "$hold_cpus" python3 "$repo_root/bench/rest_hold.py" "$port" 10000 \
    "/api/servers/$server_id/stream" "$work/tokens" 50 >"$work/hold.log" 2>&1 &
  hold_pid=$!
  for _ in $(seq 600); do grep -q holding "$work/hold.log" 2>/dev/null && break; sleep 0.2; done
  cat "$work/hold.log"
  echo "server threads while held: $(threads)"
  path=/api/health
  read -r h_rps h_p50 h_p99 h_n h_rest <<<"$(measure "http://127.0.0.1:$port$path")"
  printf '%-44s vl-quorlane %7s req/s p50 %6s ms p99 %7s ms %s\n' \
    "GET /api/health, 10,000 idle + 2,000 streams" "$h_rps" "$h_p50" "$h_p99" "$h_rest"
  echo "server threads after the held run: $(threads)"
fi
