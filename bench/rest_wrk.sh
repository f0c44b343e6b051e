#!/usr/bin/env bash
# Load on the REST front door with wrk: GET /api/servers with 500 stored servers
# (signed in, each request authenticated against the database) and GET /api/health,
# 64 connections each, against a real vl-quorlane and PostgreSQL.
#
#   VL_TEST_DATABASE_URL=postgres://postgres@127.0.0.1:PORT/postgres?sslmode=disable \
#     bench/rest_wrk.sh [BUILD_DIR] [DURATION]
#
# BUILD_DIR holds the built vl-quorlane and vl-schema-apply (default build/); DURATION is
# wrk's -d (default 15s). It makes a database of its own and drops it afterwards.
set -euo pipefail

repo_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd -P)
build_dir=$(cd "${1:-$repo_root/build}" && pwd -P)
duration=${2:-15s}
admin_url=${VL_TEST_DATABASE_URL:?set VL_TEST_DATABASE_URL to a superuser URL}
command -v wrk >/dev/null || { echo "rest_wrk: wrk is not installed (apt-get install wrk)" >&2; exit 1; }

db=vl_bench_rest_$$
db_url=$(sed -E "s#/[^/?]+(\?|$)#/$db\1#" <<<"$admin_url")
work=$(mktemp -d)
port=$((20000 + RANDOM % 20000))
server_pid=""
cleanup() {
  [[ -n $server_pid ]] && kill -TERM "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  psql -X -q "$admin_url" -c "DROP DATABASE IF EXISTS $db WITH (FORCE)" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

psql -X -q "$admin_url" -c "CREATE DATABASE $db"
"$build_dir/cmd/schema-apply/vl-schema-apply" "$db_url" >/dev/null
psql -X -q "$db_url" -c "INSERT INTO servers (name, hostname, os, arch, agent_version, agent_token_hash, status,
    last_heartbeat_at, last_resources, created_at)
  SELECT 'host-' || i, 'host-' || i, 'linux', 'amd64', '1.0.0', md5(i::text), 'online', now(),
    '{\"cpuPercent\": 12.5, \"memPercent\": 40.1, \"diskPercent\": 63.2, \"totalMemoryBytes\": 8589934592, \"numCpus\": 4}',
    now() - i * interval '1 minute'
  FROM generate_series(1, 500) AS i"

(cd "$work" && DATABASE_URL=$db_url ADMIN_PASSWORD=bench-password JWT_SECRET=bench exec \
  "$build_dir/cmd/quorlane/vl-quorlane" --http-addr=127.0.0.1:$port --grpc-addr=127.0.0.1:$((port + 1)) \
  >"$work/server.log" 2>&1) &
server_pid=$!
for _ in $(seq 100); do
  curl -fs "http://127.0.0.1:$port/api/health" >/dev/null && break
  sleep 0.1
done
token=$(curl -fs -X POST "http://127.0.0.1:$port/api/auth/login" \
  -d '{"email":"admin@localhost","password":"bench-password"}' | sed -E 's/.*"token":"([^"]+)".*/\1/')
count=$(curl -fs -H "Authorization: Bearer $token" "http://127.0.0.1:$port/api/servers" | grep -o '"id"' | wc -l)
echo "servers listed: $count; cores: $(nproc)"

run() {
  echo "== $1"
  shift
  wrk -t4 -c64 -d"$duration" --latency "$@" | grep -E "Requests/sec|Transfer/sec|Latency  |  50%|  99%|Non-2xx|Socket errors"
}
run "GET /api/servers (500 servers, 64 connections)" -H "Authorization: Bearer $token" \
  "http://127.0.0.1:$port/api/servers"
run "GET /api/health (64 connections)" "http://127.0.0.1:$port/api/health"
