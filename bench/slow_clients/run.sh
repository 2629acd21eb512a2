#!/usr/bin/env bash
# Slow-client benchmark: what BENCH_SLOW connections that send their requests
# as slowly as they can cost the callers that behave, on one agent in one run.
#
# The agent (Release build, audit trail on, a file in the temp folder) runs
# pinned to CPU 0. One well-behaved client, two keep-alive connections on
# CPU 1, measures GET /healthz and POST /mcp tools/call agent.ping on an
# initialised Streamable HTTP session side by side (engine_load, closed loop,
# one connection each) for BENCH_DURATION seconds:
#   idle: nothing else connected;
#   slow: while slow_hold.py (CPU 1) keeps BENCH_SLOW connections dribbling,
#         half a request header, half a request body announced as 1,000,000
#         bytes, one byte every BENCH_EVERY seconds each, re-opening at once
#         every connection the agent closes by its deadlines.
# Each repetition measures idle, then slow, each after waiting for idle CPUs;
# figures are medians of BENCH_REPS repetitions, errors their sum. Prints a
# Markdown report with the ratios to the target (slow p99 at most 2x idle
# p99, no error) and what the holder saw of the agent's deadlines.
#
#   bench/slow_clients/run.sh   (BENCH_BUILD, BENCH_DURATION, BENCH_REPS,
#                                BENCH_SLOW, BENCH_EVERY, BENCH_IDLE_WAIT)
set -euo pipefail
export LC_ALL=C # awk reads and prints a decimal point

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
# shellcheck source=bench/common.sh
source "$root/bench/common.sh"
build=${BENCH_BUILD:-$root/build-bench}
duration=${BENCH_DURATION:-35} # > the 30 s body deadline: every window sees it fire
reps=${BENCH_REPS:-3}
slow=${BENCH_SLOW:-1000}
every=${BENCH_EVERY:-2}
idle_wait=${BENCH_IDLE_WAIT:-20}
agent_cpu=0
load_cpu=1
# The agent's default connection cap; the measuring client needs two of them.
max_connections=1024

die() {
  echo "bench: $*" >&2
  exit 1
}

for n in duration reps slow every idle_wait; do
  [[ "${!n}" =~ ^[0-9]+$ && "${!n}" -gt 0 ]] || die "$n must be a positive whole number: ${!n}"
done
[ "$slow" -ge 2 ] || die "BENCH_SLOW must be at least 2 (half dribble headers, half bodies)"
[ "$slow" -le $((max_connections - 8)) ] ||
  die "BENCH_SLOW $slow leaves the measuring client no room under the agent's cap of $max_connections connections"
for cmd in taskset curl python3 cmake ninja; do
  command -v "$cmd" >/dev/null || die "$cmd not found (scripts/deps.sh installs it)"
done
[ "$(nproc)" -ge 2 ] || die "needs two CPUs (the agent on one, the clients on the other)"

# Every slow connection is a descriptor in the holder and one in the agent,
# which both inherit this shell's soft limit (the agent also lifts its own to
# the hard limit). Raise the soft limit here when it is too low for them.
need_fds=$((slow + 256))
if [ "$(ulimit -n)" != unlimited ] && [ "$(ulimit -n)" -lt "$need_fds" ]; then
  ulimit -n "$need_fds" 2>/dev/null ||
    die "$slow slow clients need $need_fds descriptors; the hard limit is $(ulimit -Hn)"
  echo "bench: raised the descriptor limit to $need_fds" >&2
fi

# ---- builds: Release, in the bench's own folder ----
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
ninja -C "$build" -j 2 quillfen-oci engine_load >/dev/null
agent_bin=$build/cmd/quillfen-oci/quillfen-oci
load_bin=$build/bench/engine/engine_load

# ---- process handling: everything started here is stopped by its pid ----
work=$(mktemp -d)
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

forget() { # forget PID: stopped already, so cleanup never signals a reused pid
  local keep=() p
  for p in "${pids[@]}"; do [ "$p" = "$1" ] || keep+=("$p"); done
  pids=("${keep[@]}")
}

# ---- the agent ----
token=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
printf '{"mcp":{"listen":"127.0.0.1:0","auditTrail":"%s"}}\n' "$work/audit.jsonl" >"$work/agent.json"
taskset -c $agent_cpu env -i PATH="$PATH" QUILLFEN_DEV_TOKEN="$token" \
  "$agent_bin" -config "$work/agent.json" >"$work/agent.out" 2>"$work/agent.log" &
agent_pid=$!
pids+=("$agent_pid")
addr=""
for _ in $(seq 1 100); do
  addr=$(sed -n 's/.* mcp: listening on \([^ ]*\) \[http\].*/\1/p' "$work/agent.log")
  [ -n "$addr" ] && break
  kill -0 "$agent_pid" 2>/dev/null || break
  sleep 0.1
done
[ -n "$addr" ] || { cat "$work/agent.log" >&2; die "the agent did not start"; }
agent_fd_limit=$(awk '/^Max open files/ {print $4}' "/proc/$agent_pid/limits")
[ "$agent_fd_limit" = unlimited ] || [ "$agent_fd_limit" -ge "$need_fds" ] ||
  die "the agent may open only $agent_fd_limit descriptors; $slow slow clients need $need_fds"

# initialize, then the initialized notification -> the session id
sid=$(curl -s --max-time 10 -D - -o /dev/null "http://$addr/mcp" \
  -H "Authorization: Bearer $token" -H 'Content-Type: application/json' \
  -H 'Accept: application/json, text/event-stream' \
  -d '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"slow-bench","version":"1"}}}' |
  tr -d '\r' | awk 'tolower($1)=="mcp-session-id:" {print $2}')
[ -n "$sid" ] || die "no session from $addr"
curl -s --max-time 10 -o /dev/null "http://$addr/mcp" -H "Authorization: Bearer $token" \
  -H 'Content-Type: application/json' -H 'Accept: application/json, text/event-stream' \
  -H "Mcp-Session-Id: $sid" -H 'MCP-Protocol-Version: 2025-06-18' \
  -d '{"jsonrpc":"2.0","method":"notifications/initialized"}'

# wait_idle: both CPUs at least 90% free over half a second, waiting
# BENCH_IDLE_WAIT seconds at most; time of niced processes (others' builds at
# nice 19) counts as free, since they yield to the bench at nice 0. A window
# that had to start on busy CPUs is counted and reported.
wait_idle() {
  local _
  for _ in $(seq 1 $((2 * idle_wait))); do
    if cpus_idle; then return 0; fi
  done
  busy=$((busy + 1))
  echo "bench: WARNING CPUs not idle after ${idle_wait}s; measuring anyway" >&2
}
busy=0

# cpu_ticks PID: user + system time of all the process's threads, in clock
# ticks (fields 14 and 15 of /proc/PID/stat, counted after the command name).
ticks_per_s=$(getconf CLK_TCK)
# agent_sockets: the agent's open sockets (its listener, its connections).
agent_sockets() { find "/proc/$agent_pid/fd" -lname 'socket:*' 2>/dev/null | wc -l; }

health_args=("$addr" /healthz)
call_args=(-X POST --mcp
  -b '{"jsonrpc":"2.0","id":{id},"method":"tools/call","params":{"name":"agent.ping","arguments":{}}}'
  -H "Authorization: Bearer $token" -H 'Content-Type: application/json'
  -H 'Accept: application/json, text/event-stream' -H "Mcp-Session-Id: $sid"
  -H 'MCP-Protocol-Version: 2025-06-18' "$addr" /mcp)

# result NAME RC: the fields of one engine_load run; its failures go to stderr
# (and are counted in its errors field).
result() {
  local out
  out=$(cat "$work/$1.out")
  [[ "$out" == RESULT* ]] || die "no result from engine_load ($1): $(cat "$work/$1.err")"
  [ "$2" -eq 0 ] || echo "bench: $1: $(cat "$work/$1.err")" >&2
  echo "${out#RESULT }"
}

# measure SECONDS: /healthz and tools/call side by side, one connection each.
# Sets health_out and call_out ("calls calls/s p50us p99us errors") and
# agent_cpu_pct, the agent's CPU over the window in percent of one CPU.
measure() {
  local secs=$1 t0 t1 hp cp rc
  t0=$(cpu_ticks "$agent_pid")
  taskset -c $load_cpu "$load_bin" -c 1 -d "$secs" "${health_args[@]}" \
    >"$work/health.out" 2>"$work/health.err" &
  hp=$!
  taskset -c $load_cpu "$load_bin" -c 1 -d "$secs" "${call_args[@]}" \
    >"$work/call.out" 2>"$work/call.err" &
  cp=$!
  pids+=("$hp" "$cp")
  rc=0
  wait "$hp" || rc=$?
  health_out=$(result health "$rc")
  rc=0
  wait "$cp" || rc=$?
  call_out=$(result call "$rc")
  forget "$hp"
  forget "$cp"
  t1=$(cpu_ticks "$agent_pid")
  agent_cpu_pct=$(awk -v t=$((t1 - t0)) -v hz="$ticks_per_s" -v s="$secs" \
    'BEGIN {printf "%.0f", t / hz / s * 100}')
}

# hold_slow: start the holder and wait until every slow connection is open.
hold_slow() {
  taskset -c $load_cpu python3 "$here/slow_hold.py" "$addr" "$slow" --token "$token" \
    --every "$every" --limit $((duration + 120)) >"$work/hold.out" 2>"$work/hold.err" &
  hold_pid=$!
  pids+=("$hold_pid")
  for _ in $(seq 1 600); do
    grep -q '^ready' "$work/hold.out" 2>/dev/null && return 0
    kill -0 "$hold_pid" 2>/dev/null || break
    sleep 0.1
  done
  cat "$work/hold.err" >&2
  die "the holder did not open its $slow connections"
}

# release_slow: stop the holder (it then reports what it saw) and wait, at
# most 30 s, for the agent to drop the connections it held.
release_slow() {
  kill -TERM "$hold_pid"
  wait "$hold_pid" || die "the holder failed: $(cat "$work/hold.err")"
  forget "$hold_pid"
  grep '^HOLD ' "$work/hold.out" >>"$work/hold.all" || die "no tally from the holder"
  for _ in $(seq 1 300); do
    [ "$(agent_sockets)" -le "$base_sockets" ] && return 0
    sleep 0.1
  done
  echo "bench: WARNING the agent still holds $(($(agent_sockets) - base_sockets)) extra sockets" >&2
}

echo "bench: warm-up" >&2
measure 2
base_sockets=$(agent_sockets)

declare -A results
held_at_start=() held_at_end=()
for rep in $(seq 1 "$reps"); do
  echo "bench: run $rep/$reps, idle" >&2
  wait_idle
  measure "$duration"
  results[idle_health]+="$health_out $agent_cpu_pct"$'\n'
  results[idle_call]+="$call_out $agent_cpu_pct"$'\n'

  echo "bench: run $rep/$reps, $slow slow clients" >&2
  wait_idle
  hold_slow
  held_at_start+=($(($(agent_sockets) - base_sockets)))
  measure "$duration"
  held_at_end+=($(($(agent_sockets) - base_sockets)))
  results[slow_health]+="$health_out $agent_cpu_pct"$'\n'
  results[slow_call]+="$call_out $agent_cpu_pct"$'\n'
  release_slow
done

# ---- report ----
list() { local IFS=,; echo "$*"; }

echo
echo "## Slow-client benchmark, $(date -u +%Y-%m-%d) ($(nproc) CPUs; agent on CPU $agent_cpu, clients and holder on CPU $load_cpu; median of $reps x ${duration}s)"
echo
echo "Slow clients: $slow connections ($((slow - slow / 2)) dribbling a header, $((slow / 2)) a body), one byte every ${every}s each, re-opened when closed. Latency: one keep-alive connection per request kind, closed loop, all samples, not corrected for coordinated omission. Agent CPU: all its threads over the window, in % of one CPU."
echo
echo "| agent | request | calls/s | p50 ms | p99 ms | p99 ms of each run | errors | agent CPU % |"
echo "|---|---|---|---|---|---|---|---|"
for cell in idle_health idle_call slow_health slow_call; do
  case $cell in
    idle_*) state=idle ;;
    slow_*) state="$slow slow clients" ;;
  esac
  case $cell in
    *_health) request="GET /healthz" ;;
    *_call) request="tools/call agent.ping" ;;
  esac
  each=$(printf '%s' "${results[$cell]}" | awk 'NF {printf "%s%.2f", n++ ? ", " : "", $4 / 1000}')
  echo "| $state | $request | $(col "$cell" 2) | $(ms "$(col "$cell" 3)") | $(ms "$(col "$cell" 4)") | $each | $(errors "$cell") | $(col "$cell" 6) |"
done
echo
echo "What the holder saw, summed over the $reps slow windows (lifetime: the median of the windows' medians):"
echo
echo "| slow kind | opened | closed by the agent, no answer | answered | failed opens | median lifetime s |"
echo "|---|---|---|---|---|---|"
for kind in header body; do
  sums=$(awk -v k="$kind" '$2 == k {o += $3; c += $4; a += $5; f += $6} END {printf "%d | %d | %d | %d", o, c, a, f}' "$work/hold.all")
  life=$(awk -v k="$kind" '$2 == k && $7 != "-" {print $7}' "$work/hold.all" | median)
  echo "| $kind | $sums | ${life:--} |"
done
echo
echo "Connections the agent held beyond the measuring client's (sockets in /proc): $(list "${held_at_start[@]}") at the start of each slow window, $(list "${held_at_end[@]}") at its end."
capped=$(grep -c 'the most allowed' "$work/agent.log" || true)
echo "Agent log lines about its connection cap: $capped."
echo

verdict() { awk -v x="$1" -v e="$2" 'BEGIN {print ((x + 0 <= 2 && e == 0) ? "met" : "MISSED")}'; }
for what in health call; do
  idle99=$(col "idle_$what" 4) slow99=$(col "slow_$what" 4)
  errs=$(($(errors "idle_$what") + $(errors "slow_$what")))
  ratio=$(awk -v s="$slow99" -v i="$idle99" 'BEGIN {printf "%.2f", i ? s / i : 0}')
  name=$([ "$what" = health ] && echo "GET /healthz" || echo "tools/call agent.ping")
  echo "- $name: p99 with $slow slow clients $(ms "$slow99") ms against $(ms "$idle99") ms idle, ${ratio}x (target <= 2x, no error; $errs error(s)): $(verdict "$ratio" "$errs")"
done
if [ "$busy" -gt 0 ]; then
  echo
  echo "Note: $busy window(s) started on CPUs that were not free after ${idle_wait}s."
fi
