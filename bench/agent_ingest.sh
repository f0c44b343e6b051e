#!/usr/bin/env bash
# Heartbeat ingest at fleet scale: the agent simulator against the real vl-quorlane
# binary, at 10,000 and 15,000 agents with 50 containers each and a 20 s period.
# Prints, per run, heartbeats sent and recorded, p50/p99/max latency from the agent's
# send to the server's "heartbeat recorded" line, the server's RSS and threads, and
# the CPU of the server and of PostgreSQL.
#
#   VL_TEST_DATABASE_URL=postgres://postgres@127.0.0.1:PORT/postgres?sslmode=disable \
#     bench/agent_ingest.sh [BUILD_DIR] [DURATION] [AGENTS...]
#
# BUILD_DIR holds bench/agent_sim and cmd/quorlane/vl-quorlane (default build/);
# DURATION is how long heartbeats are measured (default 150s), after a warm-up of WARMUP
# (default 70s: every first heartbeat's full inventory and the alert evaluator's first
# pass are behind it) once every session is open; three alert rules are defined, so the
# evaluator runs as it does on a fleet (its passes are printed);
# AGENTS defaults to "10000 15000". The simulator and the server each hold one
# descriptor per agent, so the hard open-file limit must exceed the agent count.
set -euo pipefail

repo_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd -P)
build_dir=$(cd "${1:-$repo_root/build}" && pwd -P)
duration=${2:-150s}
warmup=${WARMUP:-70s}
shift $(($# > 2 ? 2 : $#))
agents=("$@")
((${#agents[@]})) || agents=(10000 15000)
: "${VL_TEST_DATABASE_URL:?set VL_TEST_DATABASE_URL to a superuser URL}"

echo "cores: $(nproc); open-file hard limit: $(ulimit -Hn); load average: $(cut -d' ' -f1-3 /proc/loadavg)"
for n in "${agents[@]}"; do
  echo "== $n agents, 50 containers, 20 s period, $warmup warm-up, $duration measured;" \
    "load average $(cut -d' ' -f1-3 /proc/loadavg)"
  "$build_dir/bench/agent_sim" --agents="$n" --containers=50 --period=20s --duration="$duration" \
    --warmup="$warmup" --alert-rules --quorlane="$build_dir/cmd/quorlane/vl-quorlane"
  echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
done
