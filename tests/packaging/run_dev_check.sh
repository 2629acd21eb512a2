#!/usr/bin/env bash
# Runs what `make run` runs (scripts/run-dev.sh, copied into a temporary
# tree so that its .state/ is not the developer's) on a free loopback port,
# and holds its output to what a newcomer pastes: the Claude Code and Gemini
# CLI lines carry this run's token and the Streamable URL, and that URL with
# that header opens a session.
#
#   tests/packaging/run_dev_check.sh BUILD_DIR
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:?usage: run_dev_check.sh BUILD_DIR}" && pwd)
work=$(mktemp -d)
pid=""
stop() {
  if [ -n "$pid" ]; then kill -INT "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  pid=""
}
trap 'stop; rm -rf "$work"' EXIT
status=0
fail() { echo "run-dev check: $*" >&2; status=1; }

mkdir -p "$work/tree/scripts"
cp "$root/scripts/run-dev.sh" "$work/tree/scripts/"
out="$work/out"

# start_on PORT: the development run on 127.0.0.1:PORT; true once it has
# printed its tools/list line, false when it ended first (the port was
# taken after all) or after 20 s.
start_on() {
  BUILD="$build" LISTEN="127.0.0.1:$1" bash "$work/tree/scripts/run-dev.sh" >"$out" 2>&1 &
  pid=$!
  for _ in $(seq 1 200); do
    grep -q "list the tools with" "$out" && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  stop
  return 1
}

started=""
for _ in 1 2 3 4 5; do
  port=$((20000 + RANDOM % 40000))
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && continue  # something listens there
  if start_on "$port"; then started=1; break; fi
done
if [ -z "$started" ]; then
  cat "$out" >&2 || true
  echo "run-dev check: the development run did not come up" >&2
  exit 1
fi

token=$(sed -n 's/^  token:  \([0-9a-f]\{64\}\)$/\1/p' "$out")
[ -n "$token" ] || fail "no 64-digit token line"
url="http://127.0.0.1:$port/mcp"
expected="  claude mcp remove --scope user quillfen-oci 2>/dev/null; \\
  claude mcp add --scope user --transport http quillfen-oci $url \\
    --header \"Authorization: Bearer $token\"
  gemini mcp add --scope user --transport http quillfen-oci $url \\
    --header \"Authorization: Bearer $token\""
grep -qxF "  claude mcp remove --scope user quillfen-oci 2>/dev/null; \\" "$out" ||
  fail "no claude line"
printed=$(sed -n '/^  claude mcp remove /,/^$/p' "$out" | sed '/^$/d')
[ "$printed" = "$expected" ] || fail "the host lines read:
$printed
instead of:
$expected"

# The URL and the header as printed, not as this check would build them.
header=$(printf '%s\n' "$printed" | sed -n '3s/^ *--header "\(.*\)"$/\1/p')
printed_url=$(printf '%s\n' "$printed" | sed -n '2s/.* quillfen-oci \([^ ]*\) \\$/\1/p')
init='{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"check","version":"0"}}}'
answer=$(curl -s --max-time 5 -D - -X POST "$printed_url" -H "$header" \
  -H 'Content-Type: application/json' -H 'Accept: application/json, text/event-stream' -d "$init" || true)
printf '%s\n' "$answer" | grep -qi '^Mcp-Session-Id: ' ||
  fail "the printed URL ($printed_url) and header opened no session: $answer"
refused=$(curl -s --max-time 5 -o /dev/null -w '%{http_code}' -X POST "$printed_url" \
  -H 'Authorization: Bearer not-the-token' -H 'Content-Type: application/json' \
  -H 'Accept: application/json, text/event-stream' -d "$init" || true)
[ "$refused" = 401 ] || fail "another token got $refused, not 401"

stop
[ "$status" = 0 ] || cat "$out" >&2
exit "$status"
