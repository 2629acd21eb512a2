#!/usr/bin/env bash
# End to end with the built agent binary: start quillfen-oci as a user would
# (development token, a free loopback port, an audit trail of its own), drive
# the five agent tools with the official MCP TypeScript SDK client over both
# transports, then stop it with one SIGTERM and require exit status 0 and the
# shutdown line. A second agent whose path leaves no Streamable endpoint must
# advertise none; a third serves HTTPS with a certificate made here, which the
# client trusts through NODE_EXTRA_CA_CERTS. Bounded throughout; exits
# non-zero on any failure.
#
#   BUILD=build tests/e2e/agent.sh
set -euo pipefail

# shellcheck source=tests/e2e/common.sh
source "$(dirname "$0")/common.sh"
require_binary "$agent"

token=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')

# run_agent NAME PATH MODE [SCHEME]: one agent from start to orderly exit.
run_agent() {
  local name=$1 path=$2 mode=$3 scheme=${4:-http}
  local tls=()
  if [ "$scheme" = https ]; then
    tls=(QUILLFEN_TLS_CERT="$work/server.pem" QUILLFEN_TLS_KEY="$work/server.key")
  fi
  printf '{"mcp":{"listen":"127.0.0.1:0","path":"%s","auditTrail":"%s"}}\n' \
    "$path" "$work/$name-audit.jsonl" >"$work/$name.json"
  start_agent "$name" "$scheme" "${tls[@]}" || return 1

  local status=0 agent_status=0
  timeout 90 env NODE_EXTRA_CA_CERTS="$work/ca.pem" \
    node "$here/agent_tools.mjs" "$scheme://$addr" "$token" "$pid" "$mode" || status=$?
  stop_agent "$name" || agent_status=$?
  if [ "$status" -ne 0 ] || [ "$agent_status" -ne 0 ]; then
    echo "e2e: agent ($name) FAILED (client $status, agent $agent_status); agent log:" >&2
    cat "$work/$name.log" >&2
    return 1
  fi
  echo "e2e: agent tools passed ($name, $addr)"
}

# A certificate authority and a server certificate for localhost.
(
  cd "$work"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 \
    -keyout ca.key -out ca.pem -subj '/CN=quillfen e2e CA'
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
    -keyout server.key -out server.csr -subj '/CN=localhost'
  printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' >server.ext
  openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -set_serial 1 -days 1 \
    -extfile server.ext -out server.pem
) >"$work/openssl.log" 2>&1 || { cat "$work/openssl.log" >&2; exit 1; }

run_agent default /mcp/sse both
run_agent no-stream /mcp legacy-only
run_agent tls /mcp/sse both https
