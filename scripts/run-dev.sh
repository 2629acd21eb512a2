#!/usr/bin/env bash
# Starts the agent for local development (what `make run` calls after the
# build): a private state folder .state/ in the repository, a configuration
# whose audit trail lives there, and a fresh development token that is
# printed once and handed over in QUILLFEN_DEV_TOKEN only (never written to
# disk). Ctrl-C stops the agent in order.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-build}
case "$build" in /*) ;; *) build="$root/$build" ;; esac
bin="$build/cmd/quillfen-oci/quillfen-oci"
if [ ! -x "$bin" ]; then
  echo "run-dev: $bin is missing; 'make run' builds it first" >&2
  exit 1
fi

state="$root/.state"
mkdir -p "$state"
chmod 700 "$state"

# JSON text of a path: backslashes and quotes escaped.
json_text() { printf '%s' "$1" | sed -e 's/\\/\\\\/g' -e 's/"/\\"/g'; }

listen=127.0.0.1:9743
config="$state/agent.json"
cat > "$config" <<JSON
{
  "mcp": {
    "listen": "$listen",
    "auditTrail": "$(json_text "$state/audit.jsonl")"
  }
}
JSON

if command -v openssl >/dev/null 2>&1; then
  token=$(openssl rand -hex 32)
else
  token=$(od -An -tx1 -N32 /dev/urandom | tr -d ' \n')
fi

base="http://$listen"
cat <<EOT
quillfen-oci development run
  state:  $state (configuration $config)
  token:  $token
          (development only; a new one is made at every start)

  curl -s $base/healthz
  curl -s -X POST $base/mcp \\
    -H 'Authorization: Bearer $token' \\
    -H 'Content-Type: application/json' \\
    -H 'Accept: application/json, text/event-stream' \\
    -d '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"curl","version":"0"}}}'

EOT

# A development run is plain HTTP on loopback whatever the shell holds.
unset QUILLFEN_TLS_CERT QUILLFEN_TLS_KEY QUILLFEN_AGENT_TOKEN
export QUILLFEN_DEV_TOKEN="$token"
exec "$bin" -config "$config"
