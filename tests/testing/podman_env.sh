#!/usr/bin/env bash
# A throw-away image engine for tests: a Podman REST service and a local
# registry, both confined to one directory, with one tiny image in the
# registry and none in the engine.
#
#   podman_env.sh start DIR [OWNER_PID]
#   podman_env.sh stop DIR
#   podman_env.sh podman DIR ARGS...   (the podman command on DIR's storage)
#
# `start` writes DIR/env (KEY=value lines): PODMAN_SOCK, REGISTRY, IMAGE_REF,
# IMAGE_ID, IMAGE_DIGEST, PODMAN_PID, REGISTRY_PID, and the CONTAINERS_*
# variables that point the podman command at the same storage. With OWNER_PID,
# a watchdog stops the environment once that process is gone, so a test binary
# that crashes leaves no service behind.
#
# Everything podman keeps (storage, its database, locks, events, network
# configuration, temporary files) lives under DIR, so environments never share
# state and the machine's /var/lib/containers is never written. Root podman
# keeps a blob cache in /var/lib/containers/cache whatever its configuration
# says, so on Linux every podman runs in a mount namespace of its own where
# DIR/varlib stands in for that directory. Keep DIR short:
# the socket path must fit in sun_path (104 bytes on FreeBSD).
set -euo pipefail

readonly start_timeout=20 # seconds for each service to come up
readonly stop_timeout=10  # seconds between TERM and KILL

die() {
  echo "podman_env: $*" >&2
  exit 1
}

usage() { die "usage: $0 start DIR [OWNER_PID] | stop DIR | podman DIR ARGS..."; }

self=$(cd "$(dirname "$0")" && pwd -P)/$(basename "$0")
readonly self varlib=/var/lib/containers

# alive PID DIR: the process runs and its command line names DIR, so a pid
# reused by another process is never signalled.
alive() {
  local args
  args=$(ps -o args= -p "$1" 2>/dev/null) || return 1
  [[ "$args" == *"$2"* ]]
}

# wait_gone PID DIR SECONDS: true once the process has ended.
wait_gone() {
  local i
  for ((i = 0; i < $3 * 10; i++)); do
    alive "$1" "$2" || return 0
    sleep 0.1
  done
  return 1
}

end_process() {
  local pid=$1 dir=$2
  [[ "$pid" =~ ^[0-9]+$ ]] || return 0
  alive "$pid" "$dir" || return 0
  kill -TERM "$pid" 2>/dev/null || true
  wait_gone "$pid" "$dir" "$stop_timeout" && return 0
  kill -KILL "$pid" 2>/dev/null || true
  wait_gone "$pid" "$dir" "$stop_timeout" || echo "podman_env: pid $pid survived SIGKILL" >&2
}

# Recorded the moment each process starts, so stop also ends a start that
# was itself killed half-way.
pid_of() { sed -n "s/^$1=//p" "$2/pids" 2>/dev/null | head -n 1; }

write_configs() {
  local dir=$1
  mkdir -p "$dir/storage" "$dir/run" "$dir/tmp" "$dir/libpod" "$dir/volumes" \
    "$dir/networks" "$dir/registry" "$dir/varlib"
  # No credentials: the local registry needs none, and the caller's stay unread.
  echo '{"auths":{}}' >"$dir/auth.json"
  cat >"$dir/storage.conf" <<EOF
[storage]
driver = "vfs"
graphroot = "$dir/storage"
runroot = "$dir/run"
EOF
  # Each path podman would otherwise take from the machine moves into DIR.
  # File locks instead of the shared-memory segment that every root podman
  # on the machine shares.
  cat >"$dir/containers.conf" <<EOF
[engine]
static_dir = "$dir/libpod"
tmp_dir = "$dir/tmp"
volume_path = "$dir/volumes"
lock_type = "file"
events_logger = "file"
events_logfile_path = "$dir/events.log"
image_copy_tmp_dir = "$dir/tmp"

[network]
network_config_dir = "$dir/networks"
EOF
}

write_registries_conf() {
  local dir=$1 registry=$2
  cat >"$dir/registries.conf" <<EOF
unqualified-search-registries = []

[[registry]]
location = "$registry"
insecure = true
EOF
}

# isolated DIR CMD...: runs CMD (as the same process) with DIR's podman
# environment, on Linux as root in a mount namespace where DIR/varlib hides
# the machine's /var/lib/containers.
isolated() {
  local dir=$1
  shift
  export_podman_env "$dir"
  if [[ "$(uname -s)" == Linux && "$(id -u)" -eq 0 ]]; then
    # The mount point must exist; an empty directory is all this adds.
    [[ -d "$varlib" ]] || mkdir -m 0700 "$varlib" 2>/dev/null || [[ -d "$varlib" ]]
    exec unshare --mount --propagation private -- bash "$self" _inside "$dir" "$@"
  fi
  exec "$@"
}

inside() {
  local dir=$1
  shift
  mount --bind "$dir/varlib" "$varlib" || die "cannot mount $dir/varlib on $varlib"
  exec "$@"
}

# The podman command and the service see the same storage through these.
export_podman_env() {
  local dir=$1
  export CONTAINERS_STORAGE_CONF="$dir/storage.conf"
  export CONTAINERS_REGISTRIES_CONF="$dir/registries.conf"
  export CONTAINERS_CONF="$dir/containers.conf"
  export REGISTRY_AUTH_FILE="$dir/auth.json"
  export TMPDIR="$dir/tmp"
}

start_registry() {
  local dir=$1 i addr
  cat >"$dir/registry.yml" <<EOF
version: 0.1
log:
  level: info
storage:
  filesystem:
    rootdirectory: $dir/registry
http:
  addr: 127.0.0.1:0
EOF
  # Port 0 and the address from the log: no window in which another
  # process could take a port chosen in advance.
  # The registry reads REGISTRY_* variables as configuration (podman's
  # REGISTRY_AUTH_FILE among them): it gets none.
  local unset_args=() name
  for name in $(compgen -e); do
    [[ "$name" != REGISTRY_* ]] || unset_args+=(-u "$name")
  done
  env "${unset_args[@]}" docker-registry serve "$dir/registry.yml" </dev/null >"$dir/registry.log" 2>&1 &
  registry_pid=$!
  echo "REGISTRY_PID=$registry_pid" >>"$dir/pids"
  for ((i = 0; i < start_timeout * 10; i++)); do
    addr=$(sed -n 's/.*msg="listening on \(127\.0\.0\.1:[0-9]*\)".*/\1/p' "$dir/registry.log" 2>/dev/null | head -n 1 || true)
    if [[ -n "$addr" ]]; then
      registry=$addr
      return 0
    fi
    kill -0 "$registry_pid" 2>/dev/null || break
    sleep 0.1
  done
  cat "$dir/registry.log" >&2
  kill -0 "$registry_pid" 2>/dev/null || die "registry exited"
  die "registry did not start within ${start_timeout}s"
}

start_podman() {
  local dir=$1 i
  (isolated "$dir" podman system service --time=0 "unix://$dir/podman.sock") \
    </dev/null >"$dir/podman.log" 2>&1 &
  podman_pid=$!
  echo "PODMAN_PID=$podman_pid" >>"$dir/pids"
  for ((i = 0; i < start_timeout * 10; i++)); do
    if [[ -S "$dir/podman.sock" ]] &&
      [[ "$(curl -s --max-time 2 --unix-socket "$dir/podman.sock" http://d/libpod/_ping)" == OK ]]; then
      return 0
    fi
    kill -0 "$podman_pid" 2>/dev/null || break
    sleep 0.1
  done
  cat "$dir/podman.log" >&2
  kill -0 "$podman_pid" 2>/dev/null || die "podman service exited"
  die "podman service did not answer /libpod/_ping within ${start_timeout}s"
}

# A two-file image made here, pushed, then removed from the engine.
seed_image() {
  local dir=$1 ref=$2
  mkdir -p "$dir/rootfs/etc"
  echo "quillfen test image" >"$dir/rootfs/etc/motd"
  echo "1" >"$dir/rootfs/version"
  tar -C "$dir/rootfs" -cf "$dir/rootfs.tar" .
  image_id=$(isolated "$dir" podman import --quiet "$dir/rootfs.tar" "$ref")
  (isolated "$dir" podman push --quiet --digestfile "$dir/digest" "$ref") >/dev/null
  (isolated "$dir" podman rmi --force "$ref") >/dev/null
  image_digest=$(cat "$dir/digest")
  image_id=${image_id#sha256:}
}

start() {
  local dir=$1 owner=${2:-}
  [[ "$dir" == /* ]] || die "DIR must be absolute: $dir"
  [[ ${#dir} -le 80 ]] || die "DIR is too long for a socket path: $dir"
  [[ -z "$owner" || "$owner" =~ ^[0-9]+$ ]] || die "OWNER_PID must be a number: $owner"
  for cmd in podman docker-registry curl ps unshare; do
    command -v "$cmd" >/dev/null || die "$cmd not found (scripts/deps.sh installs it)"
  done
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd -P)
  [[ ! -e "$dir/env" && ! -e "$dir/pids" ]] || die "$dir already holds an environment"

  registry_pid="" podman_pid="" env_dir=$dir
  # A failed start leaves nothing running (globals: the trap runs after the
  # function's locals are gone).
  trap 'end_process "$podman_pid" "$env_dir"; end_process "$registry_pid" "$env_dir"' EXIT

  write_configs "$dir"
  start_registry "$dir"
  write_registries_conf "$dir" "$registry"
  start_podman "$dir"
  local ref="$registry/quillfen/tiny:1"
  seed_image "$dir" "$ref"

  cat >"$dir/env.tmp" <<EOF
PODMAN_SOCK=$dir/podman.sock
REGISTRY=$registry
IMAGE_REF=$ref
IMAGE_ID=$image_id
IMAGE_DIGEST=$image_digest
PODMAN_PID=$podman_pid
REGISTRY_PID=$registry_pid
CONTAINERS_STORAGE_CONF=$dir/storage.conf
CONTAINERS_REGISTRIES_CONF=$dir/registries.conf
CONTAINERS_CONF=$dir/containers.conf
EOF
  if [[ -n "$owner" ]]; then
    # Ends with the owner, or when stop removes DIR.
    (
      trap - EXIT
      while kill -0 "$owner" 2>/dev/null && [[ -d "$dir" ]]; do sleep 1; done
      [[ -d "$dir" ]] && bash "$self" stop "$dir"
    ) </dev/null >/dev/null 2>&1 &
  fi
  mv "$dir/env.tmp" "$dir/env"
  trap - EXIT
}

stop() {
  local dir=$1
  [[ -d "$dir" ]] || return 0
  dir=$(cd "$dir" && pwd -P)
  end_process "$(pid_of PODMAN_PID "$dir")" "$dir"
  end_process "$(pid_of REGISTRY_PID "$dir")" "$dir"
  # vfs mounts nothing, but a container started by a test would.
  if [[ -r /proc/self/mounts ]]; then
    local m
    while read -r m; do umount "$m" 2>/dev/null || umount -l "$m" 2>/dev/null || true; done \
      < <(awk -v d="$dir/" 'index($2, d) == 1 { print $2 }' /proc/self/mounts | sort -r)
  fi
  rm -rf "$dir"
}

[[ $# -ge 2 ]] || usage
case "$1" in
  start) [[ $# -le 3 ]] || usage; start "$2" "${3:-}" ;;
  stop) [[ $# -eq 2 ]] || usage; stop "$2" ;;
  podman)
    [[ -f "$2/env" ]] || die "no environment in $2"
    isolated "$(cd "$2" && pwd -P)" podman "${@:3}"
    ;;
  _inside) inside "${@:2}" ;;
  *) usage ;;
esac
