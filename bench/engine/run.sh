#!/usr/bin/env bash
# Engine benchmark: what the agent costs on the image path, against the
# engine's REST API asked directly and against the engine's own command, all on
# this machine in one run.
#
# A real Podman service and a local registry (tests/testing/podman_env.sh)
# hold the tiny test image under BENCH_TAGS extra tags. Three ways to ask:
#   a. the agent (Release build, one initialised Streamable HTTP session):
#      tools/call image.list and image.inspect, with its audit trail on (a
#      file in the temp folder) and, in a second agent, off;
#   b. the same REST requests sent straight to the Podman socket;
#   c. `podman images --format json` run as a command.
# a and b are driven by engine_load (load.cc: keep-alive, closed loop, one
# thread per connection), c by a shell loop of parallel workers. Each at 1 and
# 16 clients. The agent and the Podman service (and the podman command) run
# pinned to CPU 0, the load generator and the shell loop to CPU 1; every run
# first waits for idle CPUs; each cell is the median of BENCH_REPS runs of
# BENCH_DURATION seconds. Prints a Markdown report with the three targets.
#
#   bench/engine/run.sh   (BENCH_BUILD, BENCH_DURATION, BENCH_REPS, BENCH_TAGS,
#                          BENCH_CMD_RUNS, BENCH_IDLE_WAIT)
set -euo pipefail
export LC_ALL=C # EPOCHREALTIME and awk read and print a decimal point

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
# shellcheck source=bench/common.sh
source "$root/bench/common.sh"
build=${BENCH_BUILD:-$root/build-bench}
duration=${BENCH_DURATION:-5}
reps=${BENCH_REPS:-3}
tags=${BENCH_TAGS:-10}
cmd_runs=${BENCH_CMD_RUNS:-200} # per worker and run, besides the time bound
idle_wait=${BENCH_IDLE_WAIT:-20}
conns=(1 16)
server_cpu=0
load_cpu=1
podman_env=$root/tests/testing/podman_env.sh

die() {
  echo "bench: $*" >&2
  exit 1
}

for n in duration reps tags cmd_runs idle_wait; do
  [[ "${!n}" =~ ^[0-9]+$ && "${!n}" -gt 0 ]] || die "$n must be a positive whole number: ${!n}"
done
for cmd in podman docker-registry taskset curl python3 cmake ninja; do
  command -v "$cmd" >/dev/null || die "$cmd not found (scripts/deps.sh installs it)"
done
[ "$(nproc)" -ge 2 ] || die "needs two CPUs (servers on one, load on the other)"

# ---- builds: Release, in the bench's own folder ----
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
ninja -C "$build" -j 2 quillfen-oci engine_load >/dev/null
agent_bin=$build/cmd/quillfen-oci/quillfen-oci
load_bin=$build/bench/engine/engine_load

# ---- process handling: everything started here is stopped by its pid ----
# Short: the Podman socket lives below it and must fit in sun_path.
work=$(mktemp -d /tmp/qfe.XXXXXX)
env_dir=$work/pe
env_started=""
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  # podman_env.sh stops the service and the registry by their recorded pids.
  if [ -n "$env_started" ]; then bash "$podman_env" stop "$env_dir" || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# ---- the engine: pinned to the servers' CPU (its children inherit that) ----
echo "bench: starting Podman and the registry" >&2
env_started=yes
taskset -c $server_cpu bash "$podman_env" start "$env_dir" $$
PODMAN_SOCK=$(sed -n 's/^PODMAN_SOCK=//p' "$env_dir/env")
REGISTRY=$(sed -n 's/^REGISTRY=//p' "$env_dir/env")
IMAGE_REF=$(sed -n 's/^IMAGE_REF=//p' "$env_dir/env")
IMAGE_ID=$(sed -n 's/^IMAGE_ID=//p' "$env_dir/env")
podman_pid=$(sed -n 's/^PODMAN_PID=//p' "$env_dir/env") # the service itself (it execs)
[ "$(cat "/proc/$podman_pid/comm" 2>/dev/null)" = podman ] || die "PODMAN_PID $podman_pid is not the podman service"
bash "$podman_env" podman "$env_dir" pull -q "$IMAGE_REF" >/dev/null
for i in $(seq 1 "$tags"); do
  bash "$podman_env" podman "$env_dir" tag "$IMAGE_REF" "$REGISTRY/quillfen/tiny:bench$i"
done

# The podman command sees the service's storage through these (what
# `podman_env.sh podman` sets, without its mount-namespace wrapper, which
# would add a bash and an unshare to every run; listing reads no blob cache).
podman_cmd=(env CONTAINERS_STORAGE_CONF="$env_dir/storage.conf"
  CONTAINERS_REGISTRIES_CONF="$env_dir/registries.conf"
  CONTAINERS_CONF="$env_dir/containers.conf" REGISTRY_AUTH_FILE="$env_dir/auth.json"
  TMPDIR="$env_dir/tmp" podman images --format json)
names=$("${podman_cmd[@]}" | grep -o '"[^"]*/quillfen/tiny:[^"]*"' | sort -u | wc -l)
[ "$names" -eq $((tags + 1)) ] || die "expected $((tags + 1)) names on the image, podman lists $names"

# ---- the agents: audit trail on (a file here) and off ----
token=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')

declare -A addr sid agent_pid # by agent: audit, noaudit
start_agent() { # start_agent NAME AUDIT -> sets addr[NAME], agent_pid[NAME]
  local name=$1 audit=$2 log="$work/$1.log" listening="" pid
  printf '{"mcp":{"listen":"127.0.0.1:0","auditTrail":"%s"}}\n' "$audit" >"$work/$name.json"
  taskset -c $server_cpu env -i PATH="$PATH" QUILLFEN_DEV_TOKEN="$token" \
    QUILLFEN_OCI_ENDPOINT="unix://$PODMAN_SOCK" \
    "$agent_bin" -config "$work/$name.json" >"$work/$name.out" 2>"$log" &
  pid=$!
  pids+=("$pid")
  agent_pid[$name]=$pid
  for _ in $(seq 1 100); do
    listening=$(sed -n 's/.* mcp: listening on \([^ ]*\) \[http\].*/\1/p' "$log")
    [ -n "$listening" ] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  [ -n "$listening" ] || { cat "$log" >&2; die "agent $name did not start"; }
  addr[$name]=$listening
}

# new_session ADDR: initialize, then the initialized notification -> session id
new_session() {
  local id
  id=$(curl -s --max-time 10 -D - -o /dev/null "http://$1/mcp" \
    -H "Authorization: Bearer $token" -H 'Content-Type: application/json' \
    -H 'Accept: application/json, text/event-stream' \
    -d '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"engine-bench","version":"1"}}}' |
    tr -d '\r' | awk 'tolower($1)=="mcp-session-id:" {print $2}')
  [ -n "$id" ] || die "no session from $1"
  curl -s --max-time 10 -o /dev/null "http://$1/mcp" -H "Authorization: Bearer $token" \
    -H 'Content-Type: application/json' -H 'Accept: application/json, text/event-stream' \
    -H "Mcp-Session-Id: $id" -H 'MCP-Protocol-Version: 2025-06-18' \
    -d '{"jsonrpc":"2.0","method":"notifications/initialized"}'
  echo "$id"
}

start_agent audit "$work/audit.jsonl"
start_agent noaudit off
sid[audit]=$(new_session "${addr[audit]}")
sid[noaudit]=$(new_session "${addr[noaudit]}")

# wait_idle: both CPUs at least 90% free over half a second, waiting
# BENCH_IDLE_WAIT seconds at most; a run that had to start on busy CPUs is
# counted and reported. Time of niced processes (others' builds, at nice 19)
# counts as free: the bench runs at nice 0 and they yield to it.
wait_idle() {
  local _
  for _ in $(seq 1 $((2 * idle_wait))); do
    if cpus_idle; then return 0; fi
  done
  echo busy >>"$work/busy" # loads run in subshells: a file keeps the count
  echo "bench: WARNING CPUs not idle after ${idle_wait}s; measuring anyway" >&2
}

# cpu_ticks PID: user + system time of all the process's threads, in clock
# ticks (fields 14 and 15 of /proc/PID/stat, counted after the command name).
ticks_per_s=$(getconf CLK_TCK)

# The loads; "{id}" gives each call a JSON-RPC id of its own.
call_body() { # call_body TOOL ARGS
  printf '{"jsonrpc":"2.0","id":{id},"method":"tools/call","params":{"name":"%s","arguments":%s}}' "$1" "$2"
}
inspect_args="{\"id\":\"$IMAGE_ID\"}"

# run_load CELL CONNS SECONDS -> "calls calls/s p50us p99us errors agent-us/call
# engine-us/call", the last two CPU time of the agent (0 when none serves) and
# of the Podman service over the run, per call.
run_load() {
  local cell=$1 c=$2 secs=$3 out rc=0 args=() served_by=""
  case $cell in
    agent_*)
      local which=${cell#agent_} tool
      which=${which%_*}
      served_by=${agent_pid[$which]}
      case $cell in *_list) tool=$(call_body image.list '{}') ;; *) tool=$(call_body image.inspect "$inspect_args") ;; esac
      args=(-X POST --mcp -b "$tool" -H "Authorization: Bearer $token"
        -H 'Content-Type: application/json' -H 'Accept: application/json, text/event-stream'
        -H "Mcp-Session-Id: ${sid[$which]}" -H 'MCP-Protocol-Version: 2025-06-18' "${addr[$which]}" /mcp) ;;
    rest_list) args=("$PODMAN_SOCK" /v5.0.0/libpod/images/json) ;;
    rest_inspect) args=("$PODMAN_SOCK" "/v5.0.0/libpod/images/$IMAGE_ID/json") ;;
    *) die "unknown cell $cell" ;;
  esac
  wait_idle
  local a0=0 a1=0 e0 e1
  [ -z "$served_by" ] || a0=$(cpu_ticks "$served_by")
  e0=$(cpu_ticks "$podman_pid")
  out=$(taskset -c $load_cpu "$load_bin" -c "$c" -d "$secs" "${args[@]}" 2>"$work/load.err") || rc=$?
  [ -z "$served_by" ] || a1=$(cpu_ticks "$served_by")
  e1=$(cpu_ticks "$podman_pid")
  if [ "$rc" -ne 0 ]; then echo "bench: $cell at $c: $(cat "$work/load.err")" >&2; fi
  [[ "$out" == RESULT* ]] || die "no result from engine_load for $cell: $(cat "$work/load.err")"
  echo "${out#RESULT }" | awk -v a=$((a1 - a0)) -v e=$((e1 - e0)) -v hz="$ticks_per_s" '
    {n = $1 > 0 ? $1 : 1; printf "%s %.0f %.0f\n", $0, a / hz * 1e6 / n, e / hz * 1e6 / n}'
}

# run_command CONNS -> the same five fields for `podman images --format json`:
# CONNS workers (on the load CPU; each podman on the servers' CPU), each
# running it one run after the other until BENCH_DURATION has passed or it has
# run BENCH_CMD_RUNS times. A run counts when it exits 0 and lists the image.
# (The two CPU fields are "-": each run is a process of its own.)
run_command() {
  local c=$1 w start end workers=()
  wait_idle
  start=${EPOCHREALTIME/./}
  end=$((start + duration * 1000000))
  for w in $(seq 1 "$c"); do
    # shellcheck disable=SC2016 # expanded by the worker's own bash
    taskset -c $load_cpu bash -c '
      end=$1 runs=$2 id=$3 cpu=$4; shift 4
      for ((i = 0; i < runs; i++)); do
        (( ${EPOCHREALTIME/./} < end )) || break
        t0=${EPOCHREALTIME/./}
        if out=$(timeout 60 taskset -c "$cpu" "$@" 2>&1) && [[ "$out" == *"$id"* ]]; then
          echo "ok $(( ${EPOCHREALTIME/./} - t0 ))"
        else
          echo "error"
        fi
      done' _ "$end" "$cmd_runs" "$IMAGE_ID" "$server_cpu" "${podman_cmd[@]}" >"$work/cmd.$w" &
    workers+=($!)
  done
  for w in "${workers[@]}"; do wait "$w"; done
  local finished=${EPOCHREALTIME/./}
  # nearest rank, as engine_load computes it
  sort -k2,2n "$work"/cmd.* | awk -v us=$((finished - start)) '
    $1 == "ok" {n++; t[n] = $2} $1 == "error" {e++}
    function rank(p,  r) { r = int(p * n); if (r < p * n) r++; return r < 1 ? 1 : r }
    END { printf "%d %.1f %d %d %d - -\n", n, n / (us / 1e6), n ? t[rank(0.50)] : 0, n ? t[rank(0.99)] : 0, e + 0 }'
  rm -f "$work"/cmd.*
}


cells=(agent_audit_list agent_noaudit_list rest_list agent_audit_inspect agent_noaudit_inspect rest_inspect)

echo "bench: warm-up" >&2
for cell in "${cells[@]}"; do run_load "$cell" 16 1 >/dev/null; done

declare -A results
for rep in $(seq 1 "$reps"); do
  for c in "${conns[@]}"; do
    echo "bench: run $rep/$reps, $c client(s)" >&2
    for cell in "${cells[@]}"; do
      results[${cell}_$c]+="$(run_load "$cell" "$c" "$duration")"$'\n'
    done
    results[command_$c]+="$(run_command "$c")"$'\n'
  done
done

# ---- report ----
cpu_ms() { # the median CPU ms per call of field $2; "-" where not measured
  local v
  v=$(col "$1" "$2")
  case $v in -|0) echo - ;; *) ms "$v" ;; esac
}

echo
echo "## Engine benchmark, $(date -u +%Y-%m-%d) ($(nproc) CPUs; agent, Podman and the podman command on CPU $server_cpu, load on CPU $load_cpu; median of $reps x ${duration}s)"
echo
echo "Image: one image with $((tags + 1)) names. Latency: closed loop over keep-alive connections, all samples, not corrected for coordinated omission. CPU per call: user + system time of the process (all threads) over the run, divided by its calls."
echo
echo "| target | request | clients | calls/s | p50 ms | p99 ms | errors | agent CPU ms/call | Podman CPU ms/call |"
echo "|---|---|---|---|---|---|---|---|---|"
for cell in "${cells[@]}" command; do
  case $cell in
    agent_audit_list) label="agent, audit on | tools/call image.list" ;;
    agent_noaudit_list) label="agent, audit off | tools/call image.list" ;;
    rest_list) label="Podman REST | GET /v5.0.0/libpod/images/json" ;;
    agent_audit_inspect) label="agent, audit on | tools/call image.inspect" ;;
    agent_noaudit_inspect) label="agent, audit off | tools/call image.inspect" ;;
    rest_inspect) label="Podman REST | GET /v5.0.0/libpod/images/{id}/json" ;;
    command) label="podman command | podman images --format json" ;;
  esac
  for c in "${conns[@]}"; do
    echo "| ${label% |*} | ${label#*| } | $c | $(col "${cell}_$c" 2) | $(ms "$(col "${cell}_$c" 3)") | $(ms "$(col "${cell}_$c" 4)") | $(errors "${cell}_$c") | $(cpu_ms "${cell}_$c" 6) | $(cpu_ms "${cell}_$c" 7) |"
  done
done
echo

at_most() { awk -v x="$1" -v t="$2" 'BEGIN {print ((x + 0 <= t + 0) ? "met" : "MISSED")}'; }
at_least() { awk -v x="$1" -v t="$2" 'BEGIN {print ((x + 0 >= t + 0) ? "met" : "MISSED")}'; }
for what in list inspect; do
  for audit in audit noaudit; do
    a1=$(col "agent_${audit}_${what}_1" 3) r1=$(col "rest_${what}_1" 3)
    a16=$(col "agent_${audit}_${what}_16" 2) r16=$(col "rest_${what}_16" 2)
    name="image.$what, audit $([ "$audit" = audit ] && echo on || echo off)"
    added=$(awk -v a="$a1" -v r="$r1" 'BEGIN {printf "%.2f", (a - r) / 1000}')
    share=$(awk -v a="$a16" -v r="$r16" 'BEGIN {printf "%.2f", r ? a / r : 0}')
    echo "- $name: added p50 at 1 client $added ms (target <= 1 ms): $(at_most "$added" 1)"
    echo "- $name: rate at 16 clients $share of direct REST (target >= 0.80): $(at_least "$share" 0.8)"
    if [ "$what" = list ]; then
      for c in "${conns[@]}"; do
        times=$(awk -v a="$(col "agent_${audit}_list_$c" 2)" -v p="$(col "command_$c" 2)" 'BEGIN {printf "%.1f", p ? a / p : 0}')
        echo "- $name: rate at $c client(s) ${times}x the podman command's (target >= 10x): $(at_least "$times" 10)"
      done
    fi
  done
done
echo
echo "Audit trail of the audited agent: $(wc -l <"$work/audit.jsonl") entries (one per call, warm-up included)."
if [ -f "$work/busy" ]; then
  echo
  echo "Note: $(wc -l <"$work/busy") run(s) started on CPUs that were not free after ${idle_wait}s."
fi
