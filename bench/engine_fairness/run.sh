#!/usr/bin/env bash
# Another client's agent.ping while others list ten thousand images: the
# agent must not decode or encode a large listing where it serves every
# connection. See README.md beside this script.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
# shellcheck source=bench/common.sh
source "$root/bench/common.sh"
build=${BENCH_BUILD:-$root/build}
agent_bin=${BENCH_AGENT:-$build/cmd/quillfen-oci/quillfen-oci}
load_bin=${BENCH_LOAD:-$build/bench/engine/engine_load}
listers=${BENCH_LISTERS:-8}
duration=${BENCH_DURATION:-15}
images=${BENCH_IMAGES:-10000}
names=${BENCH_NAMES:-12}

die() { echo "engine_fairness: $*" >&2; exit 1; }
for f in "$agent_bin" "$load_bin"; do [ -x "$f" ] || die "$f is missing: build first"; done

work=$(mktemp -d /tmp/quillfen-fairness.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

python3 "$root/bench/engine_memory/listing.py" "$work/listing.json" --shape dense \
  --names "$names" --name-length 40 --max-entries "$images" >"$work/listing.out"
echo "listing: $(cat "$work/listing.out")"

sock="$work/engine.sock"
python3 "$root/bench/engine_memory/standin.py" "$sock" "$work/listing.json" --chunked \
  --parent $$ --lifetime $((duration + 120)) >"$work/standin.out" &
pids+=($!)
for _ in $(seq 1 100); do
  [ -S "$sock" ] && grep -q ready "$work/standin.out" && break
  sleep 0.1
done
[ -S "$sock" ] || die "the stand-in engine did not start"

token=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
printf '{"mcp":{"listen":"127.0.0.1:0","auditTrail":"%s/audit.jsonl","maxEngineCalls":64}}\n' \
  "$work" >"$work/agent.json"
env -i PATH="$PATH" QUILLFEN_DEV_TOKEN="$token" QUILLFEN_OCI_ENDPOINT="unix://$sock" \
  "$agent_bin" -config "$work/agent.json" >/dev/null 2>"$work/agent.log" &
agent=$!
pids+=("$agent")
addr=$(agent_address "$work/agent.log" "$agent")
[ -n "$addr" ] || { cat "$work/agent.log" >&2; die "the agent did not start"; }

hdr=(-H "Authorization: Bearer $token" -H 'Content-Type: application/json'
     -H 'Accept: application/json, text/event-stream')
sid=$(curl -s --max-time 10 -D - -o /dev/null "http://$addr/mcp" "${hdr[@]}" \
  -d '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"fairness-bench","version":"1"}}}' |
  tr -d '\r' | awk 'tolower($1)=="mcp-session-id:" {print $2}')
[ -n "$sid" ] || die "no session"
shdr=("${hdr[@]}" -H "Mcp-Session-Id: $sid" -H 'MCP-Protocol-Version: 2025-06-18')
curl -s --max-time 10 -o /dev/null "http://$addr/mcp" "${shdr[@]}" \
  -d '{"jsonrpc":"2.0","method":"notifications/initialized"}'
count=$(curl -s --max-time 60 "http://$addr/mcp" "${shdr[@]}" \
  -d '{"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"image.list","arguments":{}}}' |
  grep -o '\\"count\\":[0-9]*' | head -1)
echo "image.list answers $count"

call() {
  printf '{"jsonrpc":"2.0","id":{id},"method":"tools/call","params":{"name":"%s","arguments":{}}}' "$1"
}
lh=(-H "Authorization: Bearer $token" -H 'Accept: application/json, text/event-stream'
    -H 'Content-Type: application/json' -H "Mcp-Session-Id: $sid"
    -H 'MCP-Protocol-Version: 2025-06-18')

run() {  # run LISTERS: the ping's RESULT line with that many listers beside it
  local n=$1 lister=""
  if [ "$n" -gt 0 ]; then
    "$load_bin" -c "$n" -d $((duration + 2)) -t 60 --mcp -X POST "${lh[@]}" \
      -b "$(call image.list)" "$addr" /mcp >"$work/listers.out" 2>&1 &
    lister=$!
    pids+=("$lister")
    sleep 1
  fi
  "$load_bin" -c 1 -d "$duration" -t 60 --mcp -X POST "${lh[@]}" \
    -b "$(call agent.ping)" "$addr" /mcp | awk '/^RESULT/ {print}'
  if [ -n "$lister" ]; then
    wait "$lister" || true
    echo "listers: $(awk '/^RESULT/ {print}' "$work/listers.out")"
  fi
}

echo "RESULT is: calls calls/s p50-us p99-us errors (agent.ping, 1 client)"
echo "alone:            $(run 0)"
echo "beside $listers listers: $(run "$listers")"
