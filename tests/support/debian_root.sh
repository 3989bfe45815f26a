# shellcheck shell=bash
# Booted Debian 12 containers for the tests: a minimal root made once with
# mmdebstrap and cached outside the checkout, and containers that boot a
# copy of it (an overlay: the cache is never written) under systemd-nspawn,
# with the real systemd as their PID 1. Source it from bash:
#
#   source tests/support/debian_root.sh
#   debian_root_probe || skip "$debian_root_probe_reason"
#   debian_root_ensure openssh-server python3     # sets DEBIAN_ROOT
#   container_boot h1 "$DEBIAN_ROOT" --network-namespace-path=/run/netns/h1
#   container_run h1 systemctl status ostreld
#
# Several containers may run at once, each with a machine name, a work
# directory and an overlay of its own; a handle (a short word of the
# caller's choosing, [a-z0-9-]) names each one in the calls below. Call the
# functions from the main shell, not in $(...): they keep the containers'
# state in the shell's variables.
#
# The cache
#   debian_root_probe
#       Returns 0 if this machine can build and boot a container: root,
#       mmdebstrap, systemd-nspawn, nsenter and overlayfs. Else sets
#       debian_root_probe_reason (and prints it on stderr) and returns 1.
#   debian_root_ensure [PACKAGE...]
#       Sets DEBIAN_ROOT to a cached root that holds the base packages
#       (debian_root_base_packages: systemd, systemd-sysv, dbus, sudo,
#       adduser, and libnss-myhostname, so that a container resolves its
#       own name, as sudo wants) and the PACKAGEs, and builds it first if it is not there
#       yet. Its name is debian-root-HASH, HASH being that of what it holds:
#       the sorted package list, the apt sources it was made from, the
#       mmdebstrap version and debian_root_version (this library's layout
#       of the root). Concurrent callers take turns on a lock; a root is
#       built beside the cache and renamed into it only once complete.
#       The package lists are removed (mmdebstrap's clean-up), so apt in
#       the container works offline only: a .deb installed in it must find
#       its dependencies already installed.
#       Note: openssh-server depends on procps; a root with it has
#       /bin/kill, one without it does not, as a minimal Debian 12.
#
# Containers
#   container_boot NAME ROOT [NSPAWN_OPTION...]
#       Boots a copy of ROOT (an overlayfs: ROOT is its lower layer, the
#       upper one is in the container's work directory) with systemd-nspawn
#       -b, and waits until "systemctl is-system-running --wait" says
#       running or degraded. Without a network option among the
#       NSPAWN_OPTIONs (--private-network, --network-*), the container gets
#       --private-network (a loopback alone). The machine is not registered
#       with systemd-machined (the host's PID 1 need not be systemd), so
#       machinectl does not know it: use the calls below.
#   container_run NAME COMMAND [ARG...]
#       Runs COMMAND as root in all the container's namespaces (nsenter)
#       with a clean environment (PATH, HOME=/root, LANG=C.UTF-8), stdin,
#       stdout and stderr passed through; returns its exit status.
#   container_run_as NAME USER COMMAND [ARG...]
#       The same as USER, with USER's groups (runuser -u), HOME of USER.
#   container_copy_in NAME SOURCE DEST [MODE]
#       Copies the file SOURCE of the host to DEST in the container
#       (directories made as needed; mode MODE, or SOURCE's own).
#   container_leader NAME     prints the host pid of the container's PID 1
#   container_machine NAME    prints its machine name (its hostname too)
#   container_dir NAME        prints its private work directory on the host:
#                             a place for the caller's own files, removed
#                             at the stop (not seen by the container)
#   container_rootfs NAME     prints the host path of its root (the overlay)
#   container_reboot NAME [--force]
#       "systemctl reboot" inside; waits for systemd-nspawn to end with the
#       status of a reboot (133) and boots the same copy again, with the
#       same options: what the container wrote on its disk stays, its /run
#       and its processes go. Returns when it is running again. With
#       --force, "systemctl reboot --force --force": no service is stopped,
#       as at a reset (what was written stays, as the host keeps the
#       container's page cache).
#   container_stop NAME
#       Powers the container off (systemctl poweroff, then SIGTERM and
#       SIGKILL to systemd-nspawn if it does not end in time), unmounts the
#       overlay and removes the work directory.
#   container_cleanup_all
#       container_stop for every container still there. The library sets
#       it as the EXIT trap (and turns INT and TERM into an exit); a script
#       that sets an EXIT trap of its own must call it from that trap.
#
# Environment
#   OSTREL_TEST_CACHE      where the roots are cached
#                          (default /var/cache/ostreld-tests)
#   OSTREL_DEBIAN_SOURCES  a file of apt sources (one-line or deb822) to
#                          make roots from; default: the bookworm entries of
#                          this machine's /etc/apt/sources.list{,.d/*}
#   OSTREL_CONTAINER_TMP   where work directories are made (default
#                          ${TMPDIR:-/var/tmp})
#   OSTREL_BOOT_TIMEOUT    seconds a boot may take (default 90)

debian_root_version=3
debian_root_base_packages=(systemd systemd-sysv dbus sudo adduser libnss-myhostname)
debian_root_probe_reason=""
# shellcheck disable=SC2034 # for the caller
DEBIAN_ROOT=""

declare -A _ct_pid=() _ct_dir=() _ct_machine=() _ct_leader=()
declare -A _ct_options=()

_ct_log() { echo "debian_root: $*" >&2; }

debian_root_probe() {
  local tool
  debian_root_probe_reason=""
  if [[ $(id -u) -ne 0 ]]; then
    debian_root_probe_reason="booting a container needs root"
  fi
  for tool in mmdebstrap systemd-nspawn nsenter mount flock sha256sum; do
    if [[ -z $debian_root_probe_reason ]] && ! command -v "$tool" >/dev/null; then
      debian_root_probe_reason="no $tool on this machine"
    fi
  done
  if [[ -z $debian_root_probe_reason ]] && ! grep -qw overlay /proc/filesystems; then
    modprobe overlay 2>/dev/null || true
    grep -qw overlay /proc/filesystems ||
      debian_root_probe_reason="the kernel has no overlayfs"
  fi
  if [[ -z $debian_root_probe_reason ]] && ! unshare --pid --mount --uts --ipc --fork true 2>/dev/null; then
    debian_root_probe_reason="this machine can't make PID and mount namespaces"
  fi
  if [[ -n $debian_root_probe_reason ]]; then
    _ct_log "$debian_root_probe_reason"
    return 1
  fi
  return 0
}

# The bookworm entries of this machine's apt sources, in their own format:
# the one-line entries first, then the deb822 stanzas.
_debian_root_sources() {
  if [[ -n ${OSTREL_DEBIAN_SOURCES:-} ]]; then
    cat "$OSTREL_DEBIAN_SOURCES"
    return
  fi
  local file
  for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [[ -f $file ]] || continue
    awk '$1 == "deb" { for (i = 2; i <= NF; i++) if ($i ~ /^bookworm(-[a-z]+)?$/) { print; next } }' "$file"
  done
  for file in /etc/apt/sources.list.d/*.sources; do
    [[ -f $file ]] || continue
    awk 'BEGIN { RS = ""; ORS = "\n\n" }
      /(^|\n)Enabled: *no/ { next }
      { if (match($0, /(^|\n)Suites:[^\n]*/)) {
          n = split(substr($0, RSTART, RLENGTH), w, /[ \t\n]+/)
          for (i = 1; i <= n; i++) if (w[i] ~ /^bookworm(-[a-z]+)?$/) { print; next }
      } }' "$file"
  done
}

debian_root_ensure() {
  local cache=${OSTREL_TEST_CACHE:-/var/cache/ostreld-tests}
  local packages sources key root building status
  packages=$(printf '%s\n' "${debian_root_base_packages[@]}" "$@" | sort -u | paste -sd, -)
  sources=$(_debian_root_sources)
  if [[ -z $sources ]]; then
    _ct_log "no bookworm entry in this machine's apt sources"
    return 1
  fi
  key=$(printf 'version %s\npackages %s\nmmdebstrap %s\nsources\n%s\n' \
    "$debian_root_version" "$packages" "$(mmdebstrap --version)" "$sources" | sha256sum | cut -c1-16)
  root="$cache/debian-root-$key"
  mkdir -p "$cache"
  chmod 0755 "$cache"
  (
    flock 9
    if [[ -f $root/.complete ]]; then
      exit 0
    fi
    building=$(mktemp -d "$cache/.building-$key.XXXXXX")
    printf '%s\n' "$sources" >"$building.sources"
    _ct_log "making $root: mmdebstrap bookworm ($packages)"
    # Without /etc/hostname (mmdebstrap copies the host's), a container's
    # hostname is its machine name.
    # shellcheck disable=SC2016 # for mmdebstrap's hook
    if mmdebstrap --variant=minbase --include="$packages" --format=directory \
      --customize-hook='rm -f "$1/etc/hostname"' \
      bookworm "$building/root" "$building.sources" >"$building.log" 2>&1; then
      printf '%s\n' "$packages" >"$building/root/.packages"
      : >"$building/root/.complete"
      rm -rf "$root"
      mv "$building/root" "$root"
      rm -rf "$building" "$building.sources" "$building.log"
    else
      status=$?
      tail -20 "$building.log" >&2
      rm -rf "$building" "$building.sources"
      _ct_log "mmdebstrap failed (status $status); its log: $building.log"
      exit 1
    fi
  ) 9>"$cache/.lock" || return 1
  # shellcheck disable=SC2034 # for the caller
  DEBIAN_ROOT=$root
}

_ct_known() {
  [[ -n ${_ct_dir[$1]:-} ]] || {
    _ct_log "no container '$1'"
    return 1
  }
}

# Whether the process PID (a child of this shell) has ended; a zombie has.
_ct_ended() {
  local state
  state=$(awk '{ print $3 }' "/proc/$1/stat" 2>/dev/null) || return 0
  [[ -z $state || $state == Z || $state == X ]]
}

# Starts systemd-nspawn on the container's overlay, finds its PID 1 and
# waits for the boot to end.
_ct_start() {
  local name=$1 dir=${_ct_dir[$1]} pid child tries
  local -a options
  eval "options=(${_ct_options[$name]})"
  systemd-nspawn --quiet --boot --directory="$dir/root" --machine="${_ct_machine[$name]}" \
    --register=no --keep-unit --console=pipe "${options[@]}" \
    </dev/null >>"$dir/console.log" 2>&1 &
  pid=$!
  _ct_pid[$name]=$pid
  _ct_leader[$name]=""
  # The PID 1 of the container is the child of systemd-nspawn that runs
  # systemd (before it execs, it is still nspawn's own code).
  for ((tries = 0; tries < 200; tries++)); do
    if _ct_ended "$pid"; then
      _ct_log "systemd-nspawn ended at the boot of $name:"
      tail -20 "$dir/console.log" >&2
      return 1
    fi
    for child in $(pgrep -P "$pid"); do
      if [[ $(cat "/proc/$child/comm" 2>/dev/null) == systemd ]]; then
        _ct_leader[$name]=$child
      fi
    done
    [[ -n ${_ct_leader[$name]} ]] && break
    sleep 0.05
  done
  if [[ -z ${_ct_leader[$name]} ]]; then
    _ct_log "no systemd in container $name"
    return 1
  fi
  # Until systemd has its private bus up, systemctl can't reach it.
  local state deadline=$((SECONDS + ${OSTREL_BOOT_TIMEOUT:-90}))
  while ((SECONDS < deadline)); do
    state=$(timeout $((deadline - SECONDS + 1)) nsenter -t "${_ct_leader[$name]}" -a \
      systemctl is-system-running --wait 2>&1) || true
    case $state in
    running | degraded) return 0 ;;
    *"Failed to connect to bus"* | "") sleep 0.05 ;;
    *) break ;;
    esac
  done
  _ct_log "container $name did not boot: is-system-running says '$state'"
  container_run "$name" systemctl --failed --no-pager >&2 || true
  return 1
}

container_boot() {
  local name=$1 root=$2
  shift 2
  if [[ ! $name =~ ^[a-z0-9-]{1,20}$ || -n ${_ct_dir[$name]:-} ]]; then
    _ct_log "container_boot: '$name' is not a free handle ([a-z0-9-], at most 20)"
    return 1
  fi
  if [[ ! -f $root/.complete ]]; then
    _ct_log "container_boot: $root is not a root made by debian_root_ensure"
    return 1
  fi
  local dir option network=0
  dir=$(mktemp -d "${OSTREL_CONTAINER_TMP:-${TMPDIR:-/var/tmp}}/ostrel-ct-$name.XXXXXX")
  mkdir "$dir/root" "$dir/upper" "$dir/work"
  _ct_dir[$name]=$dir
  _ct_machine[$name]="ostrel-$name-$(basename "$dir" | sed 's/.*\.//' | tr '[:upper:]' '[:lower:]')"
  if ! mount -t overlay "ostrel-ct-$name" \
    -o "lowerdir=$root,upperdir=$dir/upper,workdir=$dir/work" "$dir/root"; then
    rm -rf "$dir"
    unset "_ct_dir[$name]"
    return 1
  fi
  for option in "$@"; do
    [[ $option == --private-network || $option == --network-* ]] && network=1
  done
  ((network)) || set -- --private-network "$@"
  _ct_options[$name]=$(printf '%q ' "$@")
  _ct_start "$name"
}

container_leader() {
  _ct_known "$1" && echo "${_ct_leader[$1]}"
}
container_machine() {
  _ct_known "$1" && echo "${_ct_machine[$1]}"
}
container_dir() {
  _ct_known "$1" && echo "${_ct_dir[$1]}"
}
container_rootfs() {
  _ct_known "$1" && echo "${_ct_dir[$1]}/root"
}

container_run() {
  local name=$1
  shift
  _ct_known "$name" || return 1
  nsenter -t "${_ct_leader[$name]}" -a \
    env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    HOME=/root LANG=C.UTF-8 TERM=dumb "$@"
}

container_run_as() {
  local name=$1 user=$2
  shift 2
  container_run "$name" runuser -u "$user" -- env HOME="$(container_run "$name" getent passwd "$user" | cut -d: -f6)" "$@"
}

container_copy_in() {
  local name=$1 source=$2 dest=$3 mode=${4:-}
  _ct_known "$name" || return 1
  [[ -n $mode ]] || mode=$(stat -c %a "$source")
  # shellcheck disable=SC2016 # for the shell in the container
  container_run "$name" sh -c 'mkdir -p "$(dirname "$1")" && cat >"$1" && chmod "$2" "$1"' sh "$dest" "$mode" <"$source"
}

# Waits up to SECONDS for systemd-nspawn of NAME to end and sets
# _ct_status to its exit status (not in $(...): it must reap its child).
_ct_status=""
_ct_wait_end() {
  local name=$1 seconds=$2 pid=${_ct_pid[$1]} tries
  _ct_status=""
  for ((tries = 0; tries < seconds * 10; tries++)); do
    _ct_ended "$pid" && break
    sleep 0.1
  done
  _ct_ended "$pid" || return 1
  _ct_status=0
  wait "$pid" || _ct_status=$?
}

container_reboot() {
  local name=$1
  local -a how=(systemctl reboot)
  [[ ${2:-} == --force ]] && how=(systemctl reboot --force --force)
  _ct_known "$name" || return 1
  container_run "$name" "${how[@]}" >/dev/null 2>&1 || true
  if ! _ct_wait_end "$name" 120; then
    _ct_log "container $name did not reboot within 120 s"
    return 1
  fi
  if [[ $_ct_status != 133 ]]; then
    _ct_log "systemd-nspawn of $name ended with $_ct_status, not 133 (reboot)"
    return 1
  fi
  _ct_start "$name"
}

container_stop() {
  local name=$1 dir pid
  _ct_known "$name" || return 1
  dir=${_ct_dir[$name]} pid=${_ct_pid[$name]:-}
  if [[ -n $pid ]] && ! _ct_ended "$pid"; then
    container_run "$name" systemctl poweroff >/dev/null 2>&1 || true
    if ! _ct_wait_end "$name" 30; then
      kill -TERM "$pid" 2>/dev/null || true
      if ! _ct_wait_end "$name" 10; then
        kill -KILL "$pid" 2>/dev/null || true
        _ct_wait_end "$name" 10 || true
      fi
    fi
  fi
  if [[ -n $pid ]]; then wait "$pid" 2>/dev/null || true; fi
  umount "$dir/root" 2>/dev/null || umount -l "$dir/root" 2>/dev/null || true
  rm -rf "/run/systemd/nspawn/propagate/${_ct_machine[$name]}" 2>/dev/null || true
  if ! mountpoint -q "$dir/root"; then
    rm -rf "$dir"
  fi
  unset "_ct_dir[$name]" "_ct_pid[$name]" "_ct_machine[$name]" "_ct_leader[$name]" "_ct_options[$name]"
  return 0
}

container_cleanup_all() {
  local name
  for name in "${!_ct_dir[@]}"; do
    container_stop "$name"
  done
}

trap container_cleanup_all EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
