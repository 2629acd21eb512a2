#!/usr/bin/env bash
# End-to-end interoperability: start the test server on a free loopback port,
# drive it with the official MCP TypeScript SDK client over both transports,
# then stop it with SIGTERM and require an orderly exit. Bounded throughout;
# exits non-zero on any failure.
#
#   BUILD=build tests/e2e/run.sh
set -euo pipefail

# shellcheck source=tests/e2e/common.sh
source "$(dirname "$0")/common.sh"
server="$build/tests/integration/quillfen_testserver"
require_binary "$server"

token=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')

# A 1 s keep-alive makes the client's event streams carry pings during the run.
"$server" -token "$token" -addr 127.0.0.1:0 -keepalive-ms 1000 >"$work/out" 2>"$work/log" &
pid=$!

addr=""
for _ in $(seq 1 100); do
  addr=$(sed -n 's/^listening \(.*\)$/\1/p' "$work/out")
  [ -n "$addr" ] && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$addr" ]; then
  echo "e2e: test server did not start" >&2
  cat "$work/log" >&2
  exit 1
fi

status=0
timeout 90 node "$here/interop.mjs" "http://$addr" "$token" || status=$?

kill -TERM "$pid"
server_status=0
for _ in $(seq 1 50); do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$pid" 2>/dev/null; then
  echo "e2e: test server did not stop within 5 s of SIGTERM" >&2
  server_status=1
else
  wait "$pid" || server_status=$?
fi
pid=""

if [ "$status" -ne 0 ] || [ "$server_status" -ne 0 ]; then
  echo "e2e: FAILED (client $status, server $server_status); server log:" >&2
  cat "$work/log" >&2
  exit 1
fi
echo "e2e: interop passed against $addr"

# The agent binary itself, serving its five agent tools.
BUILD="$build" "$here/agent.sh"

# The OCI tools: images through a real engine, containers through the jail layer.
BUILD="$build" "$here/oci.sh"

# The official conformance suite, for each revision the Streamable endpoint speaks.
BUILD="$build" "$here/conformance.sh"
