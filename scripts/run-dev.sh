#!/usr/bin/env bash
# Starts the agent for local development (what `make run` calls after the
# build): a private state folder .state/ in the repository, a configuration
# whose audit trail lives there, and a fresh development token that is
# printed once and handed over in QUILLFEN_DEV_TOKEN only (never written to
# disk), with the lines that connect Claude Code and Gemini CLI to it. Once
# the agent answers, a session is opened for the printed tools/list line.
# LISTEN chooses the loopback address (127.0.0.1:9743 by default). Ctrl-C
# stops the agent in order.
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

listen=${LISTEN:-127.0.0.1:9743}
config="$state/agent.json"
cat > "$config" <<JSON
{
  "mcp": {
    "listen": "$(json_text "$listen")",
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
headers="-H 'Authorization: Bearer $token' \\
    -H 'Content-Type: application/json' \\
    -H 'Accept: application/json, text/event-stream'"
initialize='{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"curl","version":"0"}}}'
cat <<EOT
quillfen-oci development run
  state:  $state (configuration $config)
  token:  $token
          (development only; a new one is made at every start)

  curl -s $base/healthz
  curl -s -X POST $base/mcp \\
    $headers \\
    -d '$initialize'

  Connect an AI host (each replaces the entry an earlier run left; more in
  README.md, "Connect a client"):
  claude mcp remove --scope user quillfen-oci 2>/dev/null; \\
  claude mcp add --scope user --transport http quillfen-oci $base/mcp \\
    --header "Authorization: Bearer $token"
  gemini mcp add --scope user --transport http quillfen-oci $base/mcp \\
    --header "Authorization: Bearer $token"

EOT

# session_line: once the agent answers, open a session as a client would
# (initialize, then the initialized notification) and print a ready
# tools/list line with its id. Bounded: it gives up after 10 s.
session_line() {
  local auth=(-H "Authorization: Bearer $token" -H 'Content-Type: application/json'
              -H 'Accept: application/json, text/event-stream')
  local sid=""
  for _ in $(seq 1 100); do
    curl -sf -o /dev/null --max-time 1 "$base/healthz" && break
    sleep 0.1
  done
  sid=$(curl -s --max-time 5 -D - -o /dev/null -X POST "$base/mcp" "${auth[@]}" -d "$initialize" |
        sed -n 's/^Mcp-Session-Id:[[:space:]]*//Ip' | tr -d '\r')
  if [ -z "$sid" ]; then
    echo "run-dev: could not open a session for the tools/list line" >&2
    return 0
  fi
  curl -s --max-time 5 -o /dev/null -X POST "$base/mcp" "${auth[@]}" -H "Mcp-Session-Id: $sid" \
    -H 'MCP-Protocol-Version: 2025-06-18' -d '{"jsonrpc":"2.0","method":"notifications/initialized"}'
  cat <<EOT

  session $sid is open; list the tools with:
  curl -s -X POST $base/mcp \\
    $headers \\
    -H 'Mcp-Session-Id: $sid' \\
    -H 'MCP-Protocol-Version: 2025-06-18' \\
    -d '{"jsonrpc":"2.0","id":2,"method":"tools/list"}'

EOT
}

# A development run is plain HTTP on loopback whatever the shell holds.
unset QUILLFEN_TLS_CERT QUILLFEN_TLS_KEY QUILLFEN_AGENT_TOKEN
export QUILLFEN_DEV_TOKEN="$token"
# The agent keeps this process (exec), so Ctrl-C reaches it alone, once.
session_line &
exec "$bin" -config "$config"
