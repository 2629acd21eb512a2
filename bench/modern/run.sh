#!/usr/bin/env bash
# Stateless benchmark: tools/call agent.ping on the built agent (Release,
# build-bench/), as a 2026-07-28 client sends it (no session, _meta and the
# three headers checked on every request) beside the same call in a
# 2025-06-18 session, in the same run, at 1, 16 and 64 connections, once
# with the audit trail on (every call appended and flushed) and once with it
# off. The target: the stateless rate at least 0.95 of the session rate. A
# third load, a session call padded to the stateless call's size, tells the
# cost of the per-request checks from that of the bytes a stateless client
# sends.
#
# wrk (keep-alive) on CPU 1, the agent on CPU 0; every run waits for idle
# CPUs first, the two loads alternate, and each cell is the median of
# BENCH_REPS runs of BENCH_DURATION seconds.
#
#   bench/modern/run.sh     (BENCH_BUILD, BENCH_DURATION, BENCH_REPS, BENCH_IDLE_WAIT)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
# shellcheck source=bench/common.sh
source "$root/bench/common.sh"
build=${BENCH_BUILD:-$root/build-bench}
duration=${BENCH_DURATION:-5}
reps=${BENCH_REPS:-3}
conns=(1 16 64)
server_cpu=0
wrk_cpu=1
token=bench-token-$$

if ! command -v wrk >/dev/null; then
  echo "bench: installing wrk" >&2
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq wrk >/dev/null
fi
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
ninja -C "$build" quillfen-oci >/dev/null
agent="$build/cmd/quillfen-oci/quillfen-oci"

work=$(mktemp -d)
pid=""
cleanup() {
  [ -z "$pid" ] || kill "$pid" 2>/dev/null || true
  [ -z "$pid" ] || wait "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

start_agent() {  # start_agent AUDIT(on|off) -> $pid, $addr
  local trail=off
  [ "$1" = on ] && trail="$work/audit-$$-$RANDOM.jsonl"
  printf '{"mcp":{"listen":"127.0.0.1:0","auditTrail":"%s"}}\n' "$trail" >"$work/agent.json"
  env -i PATH="$PATH" QUILLFEN_DEV_TOKEN="$token" taskset -c $server_cpu \
    "$agent" -config "$work/agent.json" >"$work/agent.out" 2>"$work/agent.log" &
  pid=$!
  addr=""
  for _ in $(seq 1 200); do
    addr=$(sed -n 's/.* mcp: listening on \([^ ]*\) \[http\].*/\1/p' "$work/agent.log")
    [ -n "$addr" ] && return 0
    sleep 0.05
  done
  echo "bench: the agent did not start" >&2
  cat "$work/agent.log" >&2
  exit 1
}

stop_agent() {
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  pid=""
}

new_session() {
  curl -s -D - -o /dev/null "http://$addr/mcp" \
    -H "Authorization: Bearer $token" -H 'Content-Type: application/json' \
    -H 'Accept: application/json, text/event-stream' \
    -d '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}}' |
    tr -d '\r' | awk 'tolower($1)=="mcp-session-id:" {print $2}'
}

wait_idle() {
  for _ in $(seq 1 $((2 * ${BENCH_IDLE_WAIT:-60}))); do
    cpus_idle && return 0
  done
  echo "bench: WARNING CPUs not idle; measuring anyway" >&2
}

# load MODE CONNS SESSION [SECONDS] -> "req/s p50us p99us errors"
load() {
  wait_idle
  MODE=$1 MCP_SESSION=$3 BENCH_TOKEN=$token taskset -c $wrk_cpu \
    wrk -t1 -c"$2" -d"${4:-$duration}s" --latency -s "$here/load.lua" "http://$addr/mcp" |
    awk '/^RESULT/ {print $2, $3, $4, $5}'
}

declare -A results
for audit in on off; do
  start_agent "$audit"
  sid=$(new_session)
  [ -n "$sid" ] || { echo "bench: no session" >&2; exit 1; }
  echo "bench: audit $audit, warm-up" >&2
  load session 16 "$sid" 2 >/dev/null
  load stateless 16 "" 2 >/dev/null
  load padded 16 "$sid" 2 >/dev/null
  for rep in $(seq 1 "$reps"); do
    for c in "${conns[@]}"; do
      echo "bench: audit $audit, run $rep/$reps, $c connection(s)" >&2
      # Alternate which goes first, so neither always meets a warmer machine.
      if [ $((rep % 2)) -eq 1 ]; then order=(session stateless padded); else order=(padded stateless session); fi
      for mode in "${order[@]}"; do
        results[${audit}_${mode}_$c]+="$(load "$mode" "$c" "$sid")"$'\n'
      done
    done
  done
  stop_agent
done

errs() { printf '%s' "${results[$1]}" | awk 'NF {s += $4} END {print s + 0}'; }
echo
echo "## Stateless benchmark ($(nproc) CPUs; agent on CPU $server_cpu, wrk on CPU $wrk_cpu; median of $reps x ${duration}s)"
echo
echo "| audit | conns | session req/s | stateless req/s | ratio (target >= 0.95) | padded session req/s | stateless / padded | session p50/p99 ms | stateless p50/p99 ms | errors |"
echo "|---|---|---|---|---|---|---|---|---|---|"
for audit in on off; do
  for c in "${conns[@]}"; do
    s=${audit}_session_$c m=${audit}_stateless_$c p=${audit}_padded_$c
    ratio=$(awk -v a="$(col "$m" 1)" -v b="$(col "$s" 1)" 'BEGIN {printf "%.3f", a / b}')
    padded=$(awk -v a="$(col "$m" 1)" -v b="$(col "$p" 1)" 'BEGIN {printf "%.3f", a / b}')
    echo "| $audit | $c | $(col "$s" 1) | $(col "$m" 1) | $ratio | $(col "$p" 1) | $padded | $(ms "$(col "$s" 2)")/$(ms "$(col "$s" 3)") | $(ms "$(col "$m" 2)")/$(ms "$(col "$m" 3)") | $(($(errs "$s") + $(errs "$m") + $(errs "$p"))) |"
  done
done
