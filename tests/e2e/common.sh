# shellcheck shell=bash
# Sourced by the end-to-end scripts: the build folder, the SDK client, a
# private work folder, and a cleanup that kills the one process in $pid.
#   require_binary PATH   stops the run when PATH was not built.
#   start_agent NAME SCHEME [VAR=value...]   starts the agent binary on
#       $work/NAME.json with the token and the variables given, sets $pid
#       and $addr; logs go to $work/NAME.log.
#   stop_agent NAME   one SIGTERM; requires an orderly exit and the
#       shutdown line.
here=$(cd "$(dirname "${BASH_SOURCE[1]}")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${BUILD:-build}
case "$build" in /*) ;; *) build="$root/$build" ;; esac

require_binary() {
  if [ ! -x "$1" ]; then
    echo "e2e: $1 is missing; build first (make build)" >&2
    exit 1
  fi
}

if [ ! -d "$here/node_modules/@modelcontextprotocol/sdk" ]; then
  (cd "$here" && npm ci --no-audit --no-fund --loglevel=error)
fi

agent="$build/cmd/quillfen-oci/quillfen-oci"

# shellcheck disable=SC2154 # $token is set by the script that sources this
start_agent() {
  local name=$1 scheme=$2
  shift 2
  local log="$work/$name.log"
  env -i PATH="$PATH" QUILLFEN_DEV_TOKEN="$token" "$@" \
    "$agent" -config "$work/$name.json" >"$work/$name.out" 2>"$log" &
  pid=$!
  addr=""
  for _ in $(seq 1 100); do
    addr=$(sed -n "s/.* mcp: listening on \([^ ]*\) \[$scheme\].*/\1/p" "$log")
    [ -n "$addr" ] && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "e2e: agent ($name) did not start" >&2
  cat "$log" >&2
  return 1
}

stop_agent() {
  local name=$1 status=0
  kill -TERM "$pid"
  for _ in $(seq 1 50); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$pid" 2>/dev/null; then
    echo "e2e: agent ($name) did not stop within 5 s of SIGTERM" >&2
    status=1
  else
    wait "$pid" || status=$?
  fi
  pid=""
  if ! grep -q ' agentsvc: signal, shutting down agentId=[^ ]*/oci/' "$work/$name.log"; then
    echo "e2e: agent ($name) wrote no shutdown line" >&2
    status=1
  fi
  return "$status"
}

work=$(mktemp -d)
pid=""
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill -KILL "$pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
