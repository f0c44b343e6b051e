#!/usr/bin/env bash
# GET /api/containers over a whole fleet: the real vl-quorlane and PostgreSQL with
# the agent simulator's sessions (bench/agent_sim --attach: real gRPC sessions, 50
# containers each, a heartbeat every 20 s throughout), measured beside raw_http
# sending the very bytes vl-quorlane sent (status line, headers and body as captured).
# For each fleet size, plain and with "Accept-Encoding: gzip": time to the first
# byte and to the last (medians of RUNS calls), the bytes, the server's memory
# growth during one call (its peak RSS over its RSS before, the peak reset first)
# and during four calls at once, and the same calls against raw_http.
#
#   VL_TEST_DATABASE_URL=postgres://postgres@127.0.0.1:PORT/postgres?sslmode=disable \
#     bench/fleet_containers.sh [BUILD_DIR] [FLEETS="1000 5000 15000"] [RUNS=5]
#
# BUILD_DIR holds vl-quorlane, vl-schema-apply, bench/agent_sim and bench/raw_http
# (default build/). Each fleet gets a database of its own, dropped afterwards.
# SERVER_CPUS (default 0-3) pins both servers, SIM_CPUS (4-7) the simulator, CURL_CPUS
# (8-9) the client. PERF=FILE records vl-quorlane with `perf record -g` during one
# plain call of the last fleet.
set -euo pipefail
ulimit -n "$(ulimit -Hn)"
server_cpus=${SERVER_CPUS:-0-3} sim_cpus=${SIM_CPUS:-4-7} curl_cpus=${CURL_CPUS:-8-9}

repo_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd -P)
build_dir=$(cd "${1:-$repo_root/build}" && pwd -P)
fleets=${2:-1000 5000 15000}
runs=${3:-5}
admin_url=${VL_TEST_DATABASE_URL:?set VL_TEST_DATABASE_URL to a superuser URL}

work=$(mktemp -d)
server_pid="" raw_pid="" sim_pid="" db=""
stop() {
  local pid
  for pid in "$sim_pid" "$raw_pid" "$server_pid"; do
    [[ -n $pid ]] || continue
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  sim_pid="" raw_pid="" server_pid=""
  [[ -n $db ]] && psql -X -q "$admin_url" -c "DROP DATABASE IF EXISTS $db WITH (FORCE)" >/dev/null 2>&1 || true
  db=""
}
trap 'stop; rm -rf "$work"' EXIT

kb() { awk -v k="$2" '$1 == k":" { print $2 }' "/proc/$1/status"; }
# CPU of a process in clock ticks (user + system).
ticks() { awk '{ sub(/.*\) /, ""); print $12 + $13 }' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }

# One call: "status first_byte_s last_byte_s bytes".
call() {
  taskset -c "$curl_cpus" curl -s -o /dev/null -w '%{http_code} %{time_starttransfer} %{time_total} %{size_download}\n' "$@"
}

# The whole answer as sent, for raw_http.
capture() {
  local port=$1 out=$2
  shift 2
  exec 3<>"/dev/tcp/127.0.0.1/$port"
  printf 'GET /api/containers HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer %s\r\n%sConnection: close\r\n\r\n' "$token" "$*" >&3
  cat <&3 >"$out"
  exec 3<&-
}

for fleet in $fleets; do
  db=vl_bench_fleet_$$_$fleet
  db_url=$(sed -E "s#/[^/?]+(\?|$)#/$db\1#" <<<"$admin_url")
  port=$((20000 + RANDOM % 20000))
  raw_port=$((port + 2))
  psql -X -q "$admin_url" -c "CREATE DATABASE $db"
  "$build_dir/cmd/schema-apply/vl-schema-apply" "$db_url" >/dev/null
  (cd "$work" && DATABASE_URL=$db_url ADMIN_PASSWORD=bench-password JWT_SECRET=bench \
    exec taskset -c "$server_cpus" "$build_dir/cmd/quorlane/vl-quorlane" \
    --http-addr=127.0.0.1:$port --grpc-addr=127.0.0.1:$((port + 1)) >"$work/server.log" 2>&1) &
  server_pid=$!
  for _ in $(seq 100); do
    curl -fs "http://127.0.0.1:$port/api/health" >/dev/null && break
    sleep 0.1
  done
  VL_TEST_DATABASE_URL=$admin_url taskset -c "$sim_cpus" "$build_dir/bench/agent_sim" \
    --attach=127.0.0.1:$((port + 1)) --database="$db_url" --agents="$fleet" --containers=50 \
    --period=20s --duration=4h >"$work/sim.log" 2>&1 &
  sim_pid=$!
  want=$((fleet * 50))
  for _ in $(seq 1800); do
    have=$(psql -X -Atq "$db_url" -c "SELECT count(*) FROM server_containers" 2>/dev/null || echo 0)
    [[ $have -ge $want ]] && break
    sleep 1
  done
  token=$(curl -fs -X POST "http://127.0.0.1:$port/api/auth/login" \
    -d '{"email":"admin@localhost","password":"bench-password"}' | sed -E 's/.*"token":"([^"]+)".*/\1/')
  capture "$port" "$work/plain.http"
  capture "$port" "$work/gzip.http" 'Accept-Encoding: gzip\r\n'
  taskset -c "$server_cpus" "$build_dir/bench/raw_http" "$raw_port" \
    "/api/containers=$work/plain.http" "/api/containers?gzip=$work/gzip.http" >"$work/raw.log" 2>&1 &
  raw_pid=$!
  for _ in $(seq 600); do grep -q ready "$work/raw.log" 2>/dev/null && break; sleep 0.1; done

  echo "== $fleet servers x 50 containers ($have stored); cores: $(nproc); load average: $(cut -d' ' -f1-3 /proc/loadavg)"
  echo "   server at rest: rss $(($(kb "$server_pid" VmRSS) / 1024)) MB, threads $(kb "$server_pid" Threads)"
  for enc in plain gzip; do
    hdr=() raw_target="http://127.0.0.1:$raw_port/api/containers"
    if [[ $enc == gzip ]]; then hdr=(-H 'Accept-Encoding: gzip'); raw_target+="?gzip"; fi
    : >"$work/ours" ; : >"$work/raw" ; : >"$work/growth" ; : >"$work/cpu"
    for _ in $(seq "$runs"); do
      echo 5 >"/proc/$server_pid/clear_refs"
      rss0=$(kb "$server_pid" VmRSS)
      c0=$(ticks "$server_pid")
      call "${hdr[@]}" -H "Authorization: Bearer $token" "http://127.0.0.1:$port/api/containers" >>"$work/ours"
      echo $(( ($(ticks "$server_pid") - c0) * 1000 / hz )) >>"$work/cpu"
      echo $(( ($(kb "$server_pid" VmHWM) - rss0) / 1024 )) >>"$work/growth"
      call "$raw_target" >>"$work/raw"
    done
    # Four at once, as a few viewers' screens would.
    echo 5 >"/proc/$server_pid/clear_refs"
    rss0=$(kb "$server_pid" VmRSS)
    pids=()
    for _ in 1 2 3 4; do
      call "${hdr[@]}" -H "Authorization: Bearer $token" "http://127.0.0.1:$port/api/containers" >/dev/null &
      pids+=($!)
    done
    wait "${pids[@]}"
    four=$(( ($(kb "$server_pid" VmHWM) - rss0) / 1024 ))
    statuses=$(awk '{ print $1 }' "$work/ours" | sort -u | tr '\n' ' ')
    bytes=$(awk 'END { print $4 }' "$work/ours")
    o_first=$(awk '{ print $2 * 1000 }' "$work/ours" | median)
    o_last=$(awk '{ print $3 * 1000 }' "$work/ours" | median)
    r_last=$(awk '{ print $3 * 1000 }' "$work/raw" | median)
    r_first=$(awk '{ print $2 * 1000 }' "$work/raw" | median)
    growth=$(sort -g "$work/growth" | tail -1)
    cpu=$(median <"$work/cpu")
    printf '   %-5s %11s bytes  vl-quorlane: first byte %7.1f ms, last %8.1f ms (status %s), server CPU %s ms (heartbeats included)\n' \
      "$enc" "$bytes" "$o_first" "$o_last" "$statuses" "$cpu"
    printf '   %-5s %11s        raw_http:    first byte %7.1f ms, last %8.1f ms\n' "" "" "$r_first" "$r_last"
    printf '   %-5s %11s        throughput %s %% of raw; memory growth: one call %s MB (most of %s), four at once %s MB\n' \
      "" "" "$(awk -v a="$o_last" -v b="$r_last" 'BEGIN { printf "%.1f", (a > 0 ? 100 * b / a : 0) }')" \
      "$growth" "$runs" "$four"
  done
  if [[ -n ${PERF:-} && $fleet == "${fleets##* }" ]]; then
    perf record -g -o "$PERF" -p "$server_pid" >/dev/null 2>&1 &
    perf_pid=$!
    sleep 1
    call -H "Authorization: Bearer $token" "http://127.0.0.1:$port/api/containers" >/dev/null
    kill -INT "$perf_pid"
    wait "$perf_pid" || true
    echo "   perf: $PERF"
  fi
  echo "   load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
  stop
done
