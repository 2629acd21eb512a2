#!/usr/bin/env bash
# HTTP benchmark: the test server (this library, Release build) side by side
# with a reference server written with the official MCP TypeScript SDK, and
# nginx answering the health path, all on this machine in one run.
#
# Loads (wrk, keep-alive): POST tools/call "about" on a live Streamable
# session, and GET /healthz; at 1, 16 and 64 connections. Each server runs
# pinned to CPU 0, wrk to CPU 1; every run waits for idle CPUs first and each
# cell is the median of BENCH_REPS runs of BENCH_DURATION seconds. Latencies
# are wrk 4.1's own percentiles: closed-loop, NOT corrected for coordinated
# omission. Memory is the server's RSS idle, with 256 sessions and with 256
# open event streams, each on a fresh process.
#
#   bench/http/run.sh     (BENCH_BUILD, BENCH_DURATION, BENCH_REPS, BENCH_IDLE_WAIT)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${BENCH_BUILD:-$root/build-bench}
duration=${BENCH_DURATION:-5}
reps=${BENCH_REPS:-3}
conns=(1 16 64)
server_cpu=0
wrk_cpu=1
token=bench-token-$$

# shellcheck source=bench/common.sh
source "$root/bench/common.sh"

# ---- tools and builds ----
missing=()
command -v wrk >/dev/null || missing+=(wrk)
command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || missing+=(nginx-light)
if [ ${#missing[@]} -gt 0 ]; then
  echo "bench: installing ${missing[*]}" >&2
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
fi
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
if [ ! -d "$here/reference/node_modules/@modelcontextprotocol/sdk" ]; then
  (cd "$here/reference" && npm ci --no-audit --no-fund --loglevel=error)
fi
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
ninja -C "$build" quillfen_testserver >/dev/null
server="$build/tests/integration/quillfen_testserver"

# ---- process handling: every process started here is stopped by its pid ----
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# wait_listening FILE: the "listening HOST:PORT" line a server prints.
wait_listening() {
  for _ in $(seq 1 200); do
    local a
    a=$(sed -n 's/^listening \(.*\)$/\1/p' "$1" 2>/dev/null)
    if [ -n "$a" ]; then echo "$a"; return 0; fi
    sleep 0.05
  done
  echo "bench: server did not start ($1)" >&2
  return 1
}

# Set by name in start_ours and start_ref.
pid_mem="" pid_ours="" pid_ref="" addr_mem="" addr_ours="" addr_ref=""

start_ours() {  # start_ours NAME -> sets addr_NAME, pid_NAME
  taskset -c $server_cpu "$server" -token "$token" -addr 127.0.0.1:0 >"$work/$1.out" 2>"$work/$1.log" &
  pids+=($!); eval "pid_$1=$!"
  eval "addr_$1=$(wait_listening "$work/$1.out")"
}

start_ref() {
  BENCH_TOKEN=$token taskset -c $server_cpu node "$here/reference/server.mjs" 0 \
    >"$work/$1.out" 2>"$work/$1.log" &
  pids+=($!); eval "pid_$1=$!"
  eval "addr_$1=$(wait_listening "$work/$1.out")"
}

start_nginx() {
  local port
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  mkdir -p "$work/nginx/logs"
  cat >"$work/nginx/nginx.conf" <<EOF
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 100000000;
  client_body_temp_path $work/nginx/body;
  server {
    listen 127.0.0.1:$port;
    location = /healthz { default_type application/json; return 200 '{"status":"ok"}'; }
  }
}
EOF
  taskset -c $server_cpu "$nginx_bin" -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' &
  pids+=($!)
  addr_nginx=127.0.0.1:$port
  for _ in $(seq 1 100); do
    curl -sf "http://$addr_nginx/healthz" >/dev/null && return 0
    sleep 0.05
  done
  echo "bench: nginx did not start" >&2
  return 1
}

stop() {  # stop PID: SIGTERM, wait, and forget it so cleanup never signals a reused pid
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
  local keep=() p
  for p in "${pids[@]}"; do [ "$p" = "$1" ] || keep+=("$p"); done
  pids=("${keep[@]}")
}

rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }

# new_session ADDR: initialize (and the initialized notification) -> session id
new_session() {
  local sid
  sid=$(curl -s -D - -o /dev/null "http://$1/mcp" \
    -H "Authorization: Bearer $token" -H 'Content-Type: application/json' \
    -H 'Accept: application/json, text/event-stream' \
    -d '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}}' |
    tr -d '\r' | awk 'tolower($1)=="mcp-session-id:" {print $2}')
  curl -s -o /dev/null "http://$1/mcp" -H "Authorization: Bearer $token" \
    -H 'Content-Type: application/json' -H 'Accept: application/json, text/event-stream' \
    -H "Mcp-Session-Id: $sid" -H 'MCP-Protocol-Version: 2025-06-18' \
    -d '{"jsonrpc":"2.0","method":"notifications/initialized"}'
  echo "$sid"
}

# wait_idle: both CPUs at least 90% free over half a second (BENCH_IDLE_WAIT
# seconds at most, 60 by default); time of niced processes counts as free
# (common.sh).
wait_idle() {
  for _ in $(seq 1 $((2 * ${BENCH_IDLE_WAIT:-60}))); do
    if cpus_idle; then return 0; fi
  done
  echo "bench: WARNING CPUs not idle; measuring anyway" >&2
}

ticks_per_s=$(getconf CLK_TCK)

# load MODE URL CONNS SESSION SECONDS [PID] -> "req/s p50us p99us errors
# cpu-us/answer", the last the user + system time of PID (the server
# answering; every thread) over the run, per answer; 0 without PID.
load() {
  local t0=0 t1=0
  wait_idle
  [ -z "${6:-}" ] || t0=$(cpu_ticks "$6")
  MODE=$1 MCP_SESSION=${4:-} BENCH_TOKEN=$token taskset -c $wrk_cpu \
    wrk -t1 -c"$3" -d"${5:-$duration}s" --latency -s "$here/load.lua" "$2" >"$work/wrk.out"
  [ -z "${6:-}" ] || t1=$(cpu_ticks "$6")
  awk -v t=$((t1 - t0)) -v hz="$ticks_per_s" '/^RESULT/ {
    n = $6 > 0 ? $6 : 1; printf "%s %s %s %s %.1f\n", $2, $3, $4, $5, t / hz * 1e6 / n}' "$work/wrk.out"
}

# ---- memory: idle, 256 sessions, 256 open streams; a fresh process each ----
memory() {  # memory KIND(ours|ref) -> mem_idle, mem_sessions, mem_streams in KiB
  local out=() phase
  for phase in idle sessions streams; do
    "start_$1" mem
    sleep 0.5
    if [ "$phase" != idle ]; then
      local flag=""
      [ "$phase" = streams ] && flag=--streams
      mkfifo "$work/hold.in"
      python3 "$here/hold.py" "$addr_mem" 256 $flag --token "$token" --limit 60 \
        <"$work/hold.in" >"$work/hold.out" &
      local hold=$!
      pids+=("$hold")
      exec 9>"$work/hold.in"
      for _ in $(seq 1 600); do
        grep -q ready "$work/hold.out" 2>/dev/null && break
        kill -0 "$hold" 2>/dev/null || break
        sleep 0.05
      done
      grep -q ready "$work/hold.out" || { echo "bench: could not hold $phase on $1" >&2; exit 1; }
      sleep 0.5
    fi
    out+=("$(rss_kib "$pid_mem")")
    if [ "$phase" != idle ]; then
      exec 9>&-
      stop "$hold"
      rm -f "$work/hold.in" "$work/hold.out"
    fi
    stop "$pid_mem"
  done
  mem_idle=${out[0]} mem_sessions=${out[1]} mem_streams=${out[2]}
}

echo "bench: memory" >&2
memory ours
ours_idle=$mem_idle ours_sessions=$mem_sessions ours_streams=$mem_streams
memory ref
ref_idle=$mem_idle ref_sessions=$mem_sessions ref_streams=$mem_streams

# ---- load ----
start_ours ours
start_ref ref
start_nginx
# nginx answers in its one worker, a child of the process started here.
nginx_worker=""
for _ in $(seq 1 50); do
  nginx_worker=$(pgrep -P "${pids[-1]}" | head -n 1) && [ -n "$nginx_worker" ] && break
  sleep 0.05
done
[ -n "$nginx_worker" ] || { echo "bench: no nginx worker" >&2; exit 1; }
sid_ours=$(new_session "$addr_ours")
sid_ref=$(new_session "$addr_ref")
if [ -z "$sid_ours" ] || [ -z "$sid_ref" ]; then echo "bench: no session" >&2; exit 1; fi

echo "bench: warm-up" >&2
load call "http://$addr_ours/mcp" 16 "$sid_ours" 2 >/dev/null
load call "http://$addr_ref/mcp" 16 "$sid_ref" 2 >/dev/null
load get "http://$addr_ours/healthz" 16 "" 2 >/dev/null
load get "http://$addr_nginx/healthz" 16 "" 2 >/dev/null

declare -A results
for rep in $(seq 1 "$reps"); do
  for c in "${conns[@]}"; do
    echo "bench: run $rep/$reps, $c connection(s)" >&2
    results[ours_call_$c]+="$(load call "http://$addr_ours/mcp" "$c" "$sid_ours" "" "$pid_ours")"$'\n'
    results[ref_call_$c]+="$(load call "http://$addr_ref/mcp" "$c" "$sid_ref" "" "$pid_ref")"$'\n'
    results[ours_health_$c]+="$(load get "http://$addr_ours/healthz" "$c" "" "" "$pid_ours")"$'\n'
    results[nginx_health_$c]+="$(load get "http://$addr_nginx/healthz" "$c" "" "" "$nginx_worker")"$'\n'
  done
done

# ---- report ----
# Here a result line holds its errors in field 4, not 5 as common.sh assumes.
errors() { printf '%s' "${results[$1]}" | awk 'NF {s += $4} END {print s + 0}'; }
mib() { awk -v k="$1" 'BEGIN {printf "%.1f", k / 1024}'; }

echo
echo "## HTTP benchmark ($(nproc) CPUs; servers on CPU $server_cpu, wrk on CPU $wrk_cpu; median of $reps x ${duration}s)"
echo
echo "Latency: wrk 4.1 percentiles (closed loop, not corrected for coordinated omission)."
echo
echo "CPU per answer: user + system time of the answering process (all threads) over the run, divided by its answers."
echo
echo "| server | load | conns | req/s | p50 ms | p99 ms | errors | CPU us/answer |"
echo "|---|---|---|---|---|---|---|---|"
for key in ours_call ref_call ours_health nginx_health; do
  case $key in
    ours_call) label="quillfen | POST tools/call" ;;
    ref_call) label="SDK reference | POST tools/call" ;;
    ours_health) label="quillfen | GET /healthz" ;;
    nginx_health) label="nginx | GET /healthz" ;;
  esac
  for c in "${conns[@]}"; do
    echo "| ${label% |*} | ${label#*| } | $c | $(col "${key}_$c" 1) | $(ms "$(col "${key}_$c" 2)") | $(ms "$(col "${key}_$c" 3)") | $(errors "${key}_$c") | $(col "${key}_$c" 5) |"
  done
done
echo
echo "| server | RSS idle MiB | 256 sessions MiB | 256 streams MiB |"
echo "|---|---|---|---|"
echo "| quillfen | $(mib "$ours_idle") | $(mib "$ours_sessions") | $(mib "$ours_streams") |"
echo "| SDK reference | $(mib "$ref_idle") | $(mib "$ref_sessions") | $(mib "$ref_streams") |"
echo
ours64=$(col ours_call_64 1); ref64=$(col ref_call_64 1)
oursp99=$(col ours_call_64 3); refp99=$(col ref_call_64 3)
health=$(col ours_health_64 1); nginx=$(col nginx_health_64 1)
callcpu=$(col ours_call_64 5); nginxcpu=$(col nginx_health_64 5)
awk -v o="$ours64" -v r="$ref64" -v op="$oursp99" -v rp="$refp99" -v h="$health" -v n="$nginx" \
  -v s="$ours_streams" -v cc="$callcpu" -v nc="$nginxcpu" 'BEGIN {
  if (nc > 0) printf "tools/call CPU per answer at 64 connections: %.1f us, %.2fx nginx'"'"'s per /healthz answer (%.1f us)\n", cc, cc / nc, nc
  printf "tools/call at 64 connections: %.1fx the reference (target >= 10x)\n", o / r
  printf "tools/call p99 at 64 connections: %.3f of the reference (target < 0.1)\n", op / rp
  printf "/healthz at 64 connections: %.2f of nginx (target >= 0.5)\n", h / n
  printf "RSS with 256 open streams: %.1f MiB (target < 16)\n", s / 1024
}'
