# Sourced by the end-to-end scripts: the build folder, the SDK client, a
# private work folder, and a cleanup that kills the one process in $pid.
#   require_binary PATH   stops the run when PATH was not built.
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

work=$(mktemp -d)
pid=""
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill -KILL "$pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
