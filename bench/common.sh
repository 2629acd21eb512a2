# shellcheck shell=bash
# Sourced by the benchmark scripts: the pieces they share.
#   cpus_idle        succeeds when both CPUs were at least 90% free over half
#                    a second; time of niced processes (others' builds at nice
#                    19) counts as free, since they yield to a bench at nice 0.
#   cpu_ticks PID    user + system clock ticks the process has used.
#   median           the median of the numbers on standard input.
#   col KEY FIELD    the median of FIELD over the result lines in results[KEY].
#   errors KEY       the sum of the error field (5) over results[KEY].
#   ms US            microseconds as milliseconds with two decimals.
#   as_root CMD...   runs CMD as root (through sudo unless already root).
#   agent_address LOG PID
#                    the address the agent PID says in LOG it listens on, once
#                    it does (10 s at most); empty when it ends or never does.

as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

cpus_idle() {
  python3 - <<'EOF'
import time
def snap():
    out = {}
    for line in open("/proc/stat"):
        f = line.split()
        if f[0] in ("cpu0", "cpu1"):
            v = list(map(int, f[1:]))
            out[f[0]] = (v[1] + v[3] + v[4], sum(v))  # nice, idle, iowait
    return out
a = snap(); time.sleep(0.5); b = snap()
ok = all((b[c][0] - a[c][0]) >= 0.9 * (b[c][1] - a[c][1]) for c in a)
raise SystemExit(0 if ok else 1)
EOF
}

agent_address() {
  local addr=""
  for _ in $(seq 1 100); do
    addr=$(sed -n 's/.* mcp: listening on \([^ ]*\) \[http\].*/\1/p' "$1")
    [ -n "$addr" ] && break
    kill -0 "$2" 2>/dev/null || break
    sleep 0.1
  done
  printf '%s' "$addr"
}

cpu_ticks() { sed 's/.*) //' "/proc/$1/stat" | awk '{print $12 + $13}'; }

median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
# shellcheck disable=SC2154 # results is the sourcing script's table
col() { printf '%s' "${results[$1]}" | awk -v f="$2" 'NF {print $f}' | median; }
errors() { printf '%s' "${results[$1]}" | awk 'NF {s += $5} END {print s + 0}'; }
ms() { awk -v us="$1" 'BEGIN {printf "%.2f", us / 1000}'; }
