#!/usr/bin/env bash
# make lint: mandoc on every manual page and shellcheck on every shell
# script of the tree, found by their shebang (or a shellcheck shell
# directive), so a new script is covered without being listed. Run from the
# top of the tree, where the scripts' "shellcheck source=" paths start.
set -euo pipefail
cd "$(dirname "$0")/../.."

status=0
pages=(man/*.8)
for page in "${pages[@]}"; do
  out=$(mandoc -Tlint -W warning "$page" 2>&1) || { echo "$out" >&2; status=1; }
  [ -z "$out" ] || { echo "$out" >&2; status=1; }
done

scripts=()
while IFS= read -r -d '' f; do
  if head -n 1 "$f" | grep -Eq '^#!.*([/ ](ba)?sh)$|^# shellcheck shell='; then
    scripts+=("$f")
  fi
done < <(find . -type d \( -name .git -o -name node_modules -o -name .state -o -name 'build*' \) -prune \
           -o -type f -print0)
if [ ${#scripts[@]} -eq 0 ]; then
  echo "lint: no shell script found" >&2
  exit 1
fi
shellcheck -x "${scripts[@]}" || status=1

[ "$status" -eq 0 ] && echo "lint: ${#pages[@]} manual pages, ${#scripts[@]} shell scripts clean"
exit "$status"
