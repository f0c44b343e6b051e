#!/usr/bin/env bash
# Idle footprint of vl-agent: RSS above the library floor, memory growth per
# hour, threads and CPU per heartbeat, with running containers, against a
# minimal control plane on loopback.
#   bench/agent_idle.sh [--duration=3600] [--containers=20] [--sample=60] [--warmup=300]
#   bench/agent_idle.sh [seconds] [containers]          (the older form)
# The duration takes seconds or a unit: 90s, 30m, 1h.
# The agent runs beside two floors for the whole run, on the same control
# plane: agent_floor_static (the least process holding a session, gRPC linked
# the way the agent links it) and agent_floor (Debian's shared gRPC). Every
# --sample seconds each one's smaps_rollup is read; growth per hour is the
# least-squares slope of the samples after --warmup (the first session's
# buffers and caches settle in the first minutes), of anonymous memory (what
# the kernel cannot reclaim) and of RSS. A busy machine reclaims file pages of
# all three processes alike, so "above floor" is read from the same sample.
# TLS=1: the session over TLS with a private CA file (the agent also trusts
# the system's roots, as on a real host; the floors parse them all, as gRPC's
# own TLS set-up does).
# Needs VL_TEST_DOCKER_HOST (an engine with busybox:latest) and a build with
# vl-agent, agent_idle_cp, agent_floor and agent_floor_static (BUILD_DIR,
# default ./build); AGENT names another vl-agent binary to measure (an older
# build, for a before/after pair). SAMPLES=FILE keeps the samples.
set -euo pipefail
duration=600 count=20 every=60 warmup=""
seconds() {
  case $1 in
    *h) echo $((${1%h} * 3600)) ;;
    *m) echo $((${1%m} * 60)) ;;
    *s) echo "${1%s}" ;;
    *) echo "$1" ;;
  esac
}
positional=0
for a in "$@"; do
  case $a in
    --duration=*) duration=$(seconds "${a#*=}") ;;
    --containers=*) count=${a#*=} ;;
    --sample=*) every=$(seconds "${a#*=}") ;;
    --warmup=*) warmup=$(seconds "${a#*=}") ;;
    -*) echo "unknown option $a" >&2; exit 2 ;;
    *)
      if ((positional == 0)); then duration=$(seconds "$a"); else count=$a; fi
      positional=$((positional + 1))
      ;;
  esac
done
# Without a warm-up given: 5 minutes, or a sixth of a shorter run.
if [[ -z $warmup ]]; then warmup=$((duration >= 1800 ? 300 : duration / 6)); fi
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
host=${VL_TEST_DOCKER_HOST:?set VL_TEST_DOCKER_HOST to the engine socket URL}
build=${BUILD_DIR:-build}
agent=${AGENT:-$build/cmd/agent/vl-agent}
work=$(mktemp -d /tmp/vl-agent-idle.XXXXXX)
prefix=vl-bench-idle-$$
docker=(docker -H "$host")

cp_pid="" agent_pid="" floor_pid="" static_pid=""
cleanup() {
  for p in $agent_pid $floor_pid $static_pid $cp_pid; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  ids=$("${docker[@]}" ps -aq --filter "name=$prefix" 2>/dev/null || true)
  [[ -n $ids ]] && "${docker[@]}" rm -f $ids >/dev/null 2>&1 || true
  [[ -n ${SAMPLES:-} && -f $work/samples.txt ]] && cp "$work/samples.txt" "$SAMPLES"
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
"$build/bench/agent_idle_cp" "${cp_tls[@]}" bench-token floor-token static-token >"$work/cp.log" &
cp_pid=$!
for _ in $(seq 50); do grep -q '^port=' "$work/cp.log" 2>/dev/null && break; sleep 0.1; done
port=$(sed -n 's/^port=//p' "$work/cp.log")

"$agent" -server "$cp_host:$port" "${agent_tls[@]}" -token bench-token -container-host "$host" \
  -state-path "$work/state/identity.json" >"$work/agent.log" 2>&1 &
agent_pid=$!
"$build/bench/agent_floor_static" "$port" static-token "${floor_tls[@]}" >"$work/static.log" 2>&1 &
static_pid=$!
"$build/bench/agent_floor" "$port" floor-token "${floor_tls[@]}" >"$work/floor.log" 2>&1 &
floor_pid=$!

# One line per process and sample: seconds since the start, name, RSS and
# anonymous kilobytes.
sample() {
  local t=$1
  for p in agent:$agent_pid static:$static_pid floor:$floor_pid; do
    awk -v t="$t" -v n="${p%%:*}" '/^Rss:/ {r = $2} /^Anonymous:/ {a = $2}
      END {print t, n, r, a}' "/proc/${p#*:}/smaps_rollup"
  done
}
start=$SECONDS
next=0
while :; do
  now=$((SECONDS - start))
  if ((now >= next)); then
    sample "$now" >>"$work/samples.txt"
    next=$((next + every))
  fi
  ((now >= duration)) && break
  sleep $((next < duration ? next - now : duration - now))
done
sample "$((SECONDS - start))" >>"$work/samples.txt"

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
# The agent's heartbeats: the floors' carry no containers.
beats=$(grep -c '^heartbeat containers=[1-9]' "$work/cp.log" || true)
last=$(grep '^heartbeat containers=[1-9]' "$work/cp.log" | tail -1)

echo "duration_s=$duration containers=$count cores=$(nproc) load_before=$load_before" \
  "load_at_end=$(cut -d' ' -f1-3 /proc/loadavg)"
echo "rss_kb=$rss_kb (anon $anon_kb, file $file_kb) pss_kb=$pss_kb peak_rss_kb=$hwm_kb threads=$threads"
echo "cpu_s=$(awk -v t="$ticks" -v hz="$hz" 'BEGIN {printf "%.2f", t / hz}') heartbeats=$beats" \
  "cpu_ms_per_heartbeat=$(awk -v t="$ticks" -v hz="$hz" -v b="$beats" 'BEGIN {if (b + 0 > 0) printf "%.1f", t * 1000 / hz / b; else print "n/a"}')"
echo "last: $last"
# Per process: the last sample, the mean of the samples after the warm-up and
# the least-squares slope of those samples, per hour.
awk -v w="$warmup" '
  { last_r[$2] = $3; last_a[$2] = $4 }
  $1 >= w {
    n[$2]++; st[$2] += $1; stt[$2] += $1 * $1
    sr[$2] += $3; str[$2] += $1 * $3; sa[$2] += $4; sta[$2] += $1 * $4
  }
  function slope(k, s, sx) {
    d = n[k] * stt[k] - st[k] * st[k]
    return d > 0 ? (n[k] * sx - st[k] * s) / d * 3600 : 0
  }
  END {
    for (k in n) {
      mr[k] = sr[k] / n[k]; ma[k] = sa[k] / n[k]
      printf "%s: rss_kb=%d anon_kb=%d mean_after_warmup rss_kb=%.0f anon_kb=%.0f" \
        " growth_per_hour rss_kb=%+.0f anon_kb=%+.0f (%d samples from %d s)\n",
        k, last_r[k], last_a[k], mr[k], ma[k], slope(k, sr[k], str[k]), slope(k, sa[k], sta[k]),
        n[k], w
    }
    if (("agent" in n) && ("static" in n))
      printf "agent above static floor: rss_kb=%+d anon_kb=%+d (last sample), mean rss_kb=%+.0f anon_kb=%+.0f\n",
        last_r["agent"] - last_r["static"], last_a["agent"] - last_a["static"],
        mr["agent"] - mr["static"], ma["agent"] - ma["static"]
    if (("agent" in n) && ("floor" in n))
      printf "agent above shared floor: rss_kb=%+d (last sample)\n", last_r["agent"] - last_r["floor"]
  }' "$work/samples.txt" | sort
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
echo "agent:"
mappings "/proc/$agent_pid/smaps"
echo "static floor:"
mappings "/proc/$static_pid/smaps"
