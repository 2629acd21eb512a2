#!/usr/bin/env bash
# Memory benchmark: the agent's resident memory around the largest image
# listing it takes in from the engine, once and three at a time.
#
# A stand-in engine (standin.py, on a Unix socket in the run's temp folder)
# answers the listing with one file made by listing.py: the most images the
# agent takes (10000), or as many as fit in BENCH_LISTING_BYTES (default: the
# client's answer cap, 16 MiB), in four shapes: Podman's own form with five
# names per image (the realistic maximal listing) and with one, the members
# the agent reads alone (the most records per byte), and those with very
# long names (the most text kept per byte). The agent (Release build) lists
# images through one Streamable HTTP session with its audit trail off, each
# shape in a fresh agent. RSS before, the peak (VmHWM, reset before each step
# through /proc/PID/clear_refs) and RSS after one listing, then the same for
# three concurrent ones. A listing one byte over the cap is refused
# (image.list answers an empty envelope) and measured the same way.
#
#   bench/engine_memory/run.sh   (BENCH_AGENT, BENCH_BUILD, BENCH_LISTING_BYTES, BENCH_SETTLE)
set -euo pipefail
export LC_ALL=C

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
# shellcheck source=bench/common.sh
source "$root/bench/common.sh"
build=${BENCH_BUILD:-$root/build-bench}
cap=$((16 << 20)) # MaxAnswer in src/hostsys/ociapi/unix_http.h
listing_bytes=${BENCH_LISTING_BYTES:-$cap}
settle=${BENCH_SETTLE:-2} # seconds between a listing's answer and "after"

die() {
  echo "bench: $*" >&2
  exit 1
}
for cmd in python3 curl cmake ninja; do
  command -v "$cmd" >/dev/null || die "$cmd not found (scripts/deps.sh installs it)"
done

# BENCH_AGENT names an agent already built; else the Release build here.
agent_bin=${BENCH_AGENT:-}
if [ -z "$agent_bin" ]; then
  if [ ! -f "$build/build.ninja" ]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  fi
  ninja -C "$build" -j 2 quillfen-oci >/dev/null
  agent_bin=$build/cmd/quillfen-oci/quillfen-oci
fi
[ -x "$agent_bin" ] || die "no agent at $agent_bin"

# Everything started here is stopped by its pid on every exit path.
work=$(mktemp -d /tmp/qfm.XXXXXX)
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

token=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
kib() { awk -v k="$1" '/^'"$1"':/ {print $2}' "/proc/$2/status"; }
mib() { awk -v k="$1" 'BEGIN {printf "%.1f", k / 1024}'; }
reset_peak() { echo 5 >"/proc/$1/clear_refs"; }

# start SHAPE-FILE: a stand-in engine for the file and an agent on it; sets
# agent and addr, and sid to an initialised session.
start() {
  local listing=$1 sock="$work/engine.sock" log="$work/agent.log" listening=""
  python3 "$here/standin.py" "$sock" "$listing" --chunked --parent $$ --lifetime 900 >"$work/standin.out" &
  pids+=($!)
  for _ in $(seq 1 100); do
    [ -S "$sock" ] && grep -q ready "$work/standin.out" && break
    sleep 0.1
  done
  [ -S "$sock" ] || die "the stand-in engine did not start"
  printf '{"mcp":{"listen":"127.0.0.1:0","auditTrail":"off"}}\n' >"$work/agent.json"
  env -i PATH="$PATH" QUILLFEN_DEV_TOKEN="$token" QUILLFEN_OCI_ENDPOINT="unix://$sock" \
    "$agent_bin" -config "$work/agent.json" >/dev/null 2>"$log" &
  agent=$!
  pids+=("$agent")
  listening=$(agent_address "$log" "$agent")
  [ -n "$listening" ] || { cat "$log" >&2; die "the agent did not start"; }
  addr=$listening
  sid=$(curl -s --max-time 10 -D - -o /dev/null "http://$addr/mcp" \
    -H "Authorization: Bearer $token" -H 'Content-Type: application/json' \
    -H 'Accept: application/json, text/event-stream' \
    -d '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"memory-bench","version":"1"}}}' |
    tr -d '\r' | awk 'tolower($1)=="mcp-session-id:" {print $2}')
  [ -n "$sid" ] || die "no session"
  curl -s --max-time 10 -o /dev/null "http://$addr/mcp" -H "Authorization: Bearer $token" \
    -H 'Content-Type: application/json' -H 'Accept: application/json, text/event-stream' \
    -H "Mcp-Session-Id: $sid" -H 'MCP-Protocol-Version: 2025-06-18' \
    -d '{"jsonrpc":"2.0","method":"notifications/initialized"}'
}

stop() {
  kill "${pids[@]}" 2>/dev/null || true
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  pids=()
}

# call TOOL OUT: one tools/call, its answer to OUT (at most 120 s).
call() {
  curl -s --max-time 120 -o "$2" "http://$addr/mcp" -H "Authorization: Bearer $token" \
    -H 'Content-Type: application/json' -H 'Accept: application/json, text/event-stream' \
    -H "Mcp-Session-Id: $sid" -H 'MCP-Protocol-Version: 2025-06-18' \
    -d '{"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"'"$1"'","arguments":{}}}'
}
list() { call image.list "$1"; }

# count FILE: the envelope's count in one answer, "error" when it is none.
count() {
  python3 -c '
import json, sys
a = json.load(open(sys.argv[1]))
r = a["result"]
print("error" if r.get("isError") else json.loads(r["content"][0]["text"])["count"])' "$1"
}

# step N: N concurrent listings -> "before peak after answer-bytes counts" (KiB, bytes)
step() {
  local n=$1 i before peak after c counts=""
  before=$(kib VmRSS "$agent")
  reset_peak "$agent"
  local curls=()
  for i in $(seq 1 "$n"); do
    list "$work/answer.$i" &
    curls+=($!)
  done
  for i in "${curls[@]}"; do wait "$i"; done
  peak=$(kib VmHWM "$agent")
  sleep "$settle"
  after=$(kib VmRSS "$agent")
  for i in $(seq 1 "$n"); do
    c=$(count "$work/answer.$i")
    counts+="${counts:+,}$c"
  done
  echo "$before $peak $after $(stat -c %s "$work/answer.1") $counts"
}

report_row() { # report_row LABEL BYTES ENTRIES N "before peak after answer counts"
  local label=$1 bytes=$2 entries=$3 n=$4
  read -r before peak after answer counts <<<"$5"
  local growth ratio
  growth=$((peak - before))
  ratio=$(awk -v g="$growth" -v b="$bytes" 'BEGIN {printf "%.2f", g * 1024 / b}')
  echo "| $label | $(mib $((bytes / 1024))) | $entries | $n | $(mib "$before") | $(mib "$peak") | $(mib "$after") | $ratio | $(mib $((answer / 1024))) | $counts |"
}

# The listings: label|listing.py arguments. Each holds as many entries as
# the agent takes (10000) or as fit in BENCH_LISTING_BYTES, whichever is less.
listings=(
  "Podman's form, 5 names each|--shape podman --names 5"
  "Podman's form, 1 name each|--shape podman --names 1"
  "read members only|--shape dense"
  "read members only, 1500-byte names|--shape dense --name-length 1500"
)
rows=()
for l in "${listings[@]}"; do
  label=${l%%|*}
  # shellcheck disable=SC2086 # the arguments are words on purpose
  read -r entries bytes < <(python3 "$here/listing.py" "$work/listing.json" ${l#*|} \
    --max-entries 10000 --bytes "$listing_bytes")
  echo "bench: $label: $entries entries, $bytes bytes" >&2
  start "$work/listing.json"
  call registry.probe "$work/warm" # opens the engine manager, pings
  rows+=("$(report_row "$label" "$bytes" "$entries" 1 "$(step 1)")")
  rows+=("$(report_row "$label" "$bytes" "$entries" 3 "$(step 3)")")
  stop
done
# One byte over the cap: refused, so image.list answers the empty envelope.
read -r entries bytes < <(python3 "$here/listing.py" "$work/listing.json" --shape podman --names 5 \
  --max-entries 10000 --pad-to $((cap + 1)))
start "$work/listing.json"
call registry.probe "$work/warm"
rows+=("$(report_row "Podman's form, 1 byte over the cap" "$bytes" "$entries" 1 "$(step 1)")")
stop

echo
echo "## Engine listing memory, $(date -u +%Y-%m-%d) (answer cap $(mib $((cap / 1024))) MiB, at most 10000 images; agent: $agent_bin, audit trail off; stand-in engine answers chunked)"
echo
echo "RSS in MiB. Peak: VmHWM over the step (reset before it). Growth: (peak - before) / listing size. After: RSS ${settle}s after the last answer."
echo
echo "| listing | MiB | entries | concurrent | RSS before | peak | after | growth / listing | answer MiB each | counts |"
echo "|---|---|---|---|---|---|---|---|---|---|"
printf '%s\n' "${rows[@]}"
