#!/usr/bin/env bash
# Fuzzes every target built in BUILD for SECONDS each, one after the other (the cores are
# shared). The seeds and kept inputs of tests/fuzz/corpus/<name>/ run first, so a mended
# crash is replayed; new inputs go to BUILD/fuzz/<name>/corpus, never into the tree. A crash
# or a broken property leaves its input in BUILD/fuzz/<name>/ and fails the run.
# Usage: run.sh BUILD [SECONDS]
set -euo pipefail
build=${1:?usage: run.sh BUILD [SECONDS]}
seconds=${2:-60}
here=$(cd "$(dirname "$0")" && pwd)

shopt -s nullglob
targets=("$build"/tests/fuzz/*_fuzz)
if [ ${#targets[@]} -eq 0 ]; then
  echo "fuzz: no targets in $build/tests/fuzz (build the asan preset first)" >&2
  exit 1
fi
status=0
for bin in "${targets[@]}"; do
  name=$(basename "$bin" _fuzz)
  work="$build/fuzz/$name"
  mkdir -p "$work/corpus"
  if "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
       -artifact_prefix="$work/" "$work/corpus" "$here/corpus/$name" >"$work/log" 2>&1; then
    echo "fuzz: $name ${seconds}s: $(grep -o 'Done [0-9]* runs' "$work/log" | tail -n 1), $(find "$work/corpus" -mindepth 1 -maxdepth 1 | wc -l) inputs kept in $work/corpus"
  else
    tail -n 40 "$work/log" >&2
    echo "fuzz: $name FAILED; its input is in $work/ (mend the bug, then keep a small copy in tests/fuzz/corpus/$name/)" >&2
    status=1
  fi
done
exit $status
