#!/bin/bash
# The rolling-upgrade playbook, run for real by ansible-playbook against a
# simulated fleet on this machine. Each host has IPC, mount and PID
# namespaces of its own, in which the fixture directory is a fresh tmpfs (key file,
# upgrade script, stand-in privilege tool, state directory) and /dev/log is a
# socket drained into the host's own log file. The playbook reaches a host by
# running ostrelctl in them through nsenter (the inventory's
# ostreld_ctl_command), so it sees the daemon's pid as the daemon does;
# connection is local. Output files go to a directory outside the tmpfs, so
# that fetch can read them.
#
#   h1  its script succeeds
#   h2  its script fails with status 3
#   h3  its script hangs; the daemon's script_timeout ends it
#   h4  no daemon runs
#
# Run 1, one host per batch, no failure allowed: h1 and h2 run, h3 and h4
# are never asked. Run 2, two hosts per batch, half may fail: the second
# batch runs too, and every failure shows in its host's summary.
#
#   fleet_test.sh DAEMON CLIENT FIXTURE_DIR PLAYBOOK_DIR
#
# Needs root (namespaces), ansible-playbook, unshare, nsenter, ipcs, python3
# and a CLIENT; exits 77, "skipped", without them.
set -euo pipefail

# shellcheck source=../support/shell_test.sh
source "$(dirname "${BASH_SOURCE[0]}")/../support/shell_test.sh"

self=$(readlink -f "${BASH_SOURCE[0]}")

# ---- inside a host's namespaces: lay out the host and run its daemon
if [[ ${1:-} == --host ]]; then
  fixture=$2 dir=$3 daemon=$4 with_daemon=$5
  mount -t tmpfs -o mode=0755 ostrel-fleet "$fixture"
  # A /dev of this host's own, so that /dev/log can be its socket.
  scratch="$fixture/.host-dev"
  mkdir "$scratch"
  mount --rbind /dev "$scratch"
  mount -t tmpfs -o mode=0755 ostrel-fleet-dev /dev
  for device in null zero full random urandom tty; do
    : >"/dev/$device"
    mount --bind "$scratch/$device" "/dev/$device"
  done
  ln -s /proc/self/fd /dev/fd
  umount -l "$scratch"
  rmdir "$scratch"

  # The daemon logs with LOG_CONS: a missing or full /dev/log would send its
  # entries to the console. Each datagram becomes one line of the host's log.
  python3 -c '
import socket, sys
log = open(sys.argv[1], "ab", buffering=0)
sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
sock.bind("/dev/log")
open(sys.argv[2], "w").close()
while True:
    log.write(sock.recv(65536).replace(b"\n", b" ") + b"\n")
' "$dir/syslog" "$dir/log-ready" &
  for _ in $(seq 100); do
    [[ -e $dir/log-ready ]] && break
    sleep 0.05
  done
  [[ -e $dir/log-ready ]] || fail "the log drain of $dir did not start"

  : >"$fixture/ostrelkey.json"
  printf '#!/bin/sh\nexec "$@"\n' >"$fixture/sudo"
  chmod 0755 "$fixture/sudo"
  install -m 0755 "$dir/script" "$fixture/upgradeapache2.sh"
  mkdir -m 0750 "$fixture/state"

  if ((with_daemon)); then
    (cd / && exec "$daemon" -c "$dir/ostreld.conf" </dev/null >"$dir/daemon.out" 2>&1) &
    daemon_pid=$!
    # Ready once its queue, the only one in this IPC namespace, exists.
    for _ in $(seq 200); do
      ipcs -q | grep -q '^0x' && break
      kill -0 "$daemon_pid" 2>/dev/null || fail "the daemon of $dir ended: $(cat "$dir/daemon.out")"
      sleep 0.05
    done
    ipcs -q | grep -q '^0x' || fail "no queue on $dir"
  fi
  : >"$dir/ready"
  wait
  exit 0
fi

# ---- the controller's side
[[ $# -eq 4 ]] || {
  echo "usage: $0 DAEMON CLIENT FIXTURE_DIR PLAYBOOK_DIR" >&2
  exit 2
}
daemon=$(readlink -f "$1") client=$(readlink -f "$2") fixture=$(readlink -f "$3") playbooks=$(readlink -f "$4")
[[ $(id -u) -eq 0 ]] || skip "needs root for the hosts' namespaces"
for tool in ansible-playbook unshare nsenter python3 ipcs; do
  command -v "$tool" >/dev/null || skip "$tool is missing"
done
[[ -d $fixture ]] || fail "no fixture directory $fixture"

work=$(mktemp -d /tmp/ostrel-fleet.XXXXXX)
host_pids=()
# The first process of a host's PID namespace: ending it ends the host.
host_init() {
  local child
  read -r child _ <"/proc/$1/task/$1/children"
  echo "$child"
}
stop_hosts() {
  local pid
  for pid in "${host_pids[@]}"; do
    kill -KILL "$(host_init "$pid")" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap stop_hosts EXIT

# start_host NAME WITH_DAEMON SCRIPT [CONFIGURATION]
start_host() {
  local name=$1 with_daemon=$2 script=$3 conf=${4:-0}
  local dir="$work/$name"
  mkdir -p "$dir/reports"
  printf '%s\n' "$script" >"$dir/script"
  printf '%s\n' "$conf" >"$dir/ostreld.conf"
  unshare --ipc --mount --propagation private --pid --fork --mount-proc \
    bash "$self" --host "$fixture" "$dir" "$daemon" "$with_daemon" >"$dir/host.out" 2>&1 &
  host_pids+=($!)
}
start_host h1 1 $'echo "upgraded h1"'
start_host h2 1 $'echo "partial h2"\necho "h2 broke" >&2\nexit 3'
start_host h3 1 $'echo "starting h3"\nexec sleep 60' $'0\nscript_timeout = 1\nscript_kill_grace = 1'
start_host h4 0 'echo "never run"'

hosts=(h1 h2 h3 h4)
holders=()
for index in "${!hosts[@]}"; do
  name=${hosts[index]}
  for _ in $(seq 200); do
    [[ -f $work/$name/ready ]] && break
    sleep 0.05
  done
  [[ -f $work/$name/ready ]] || fail "host $name did not come up: $(cat "$work/$name/host.out")"
  holder=$(host_init "${host_pids[index]}") || fail "host $name ended: $(cat "$work/$name/host.out")"
  holders+=("$holder")
done

# A JSON inventory (JSON is YAML): the same ostrelctl on every host, reached
# in the namespaces of the host's first process.
{
  printf '{"ostreld": {"hosts": {'
  separator=""
  for index in "${!hosts[@]}"; do
    name=${hosts[index]}
    printf '%s"%s": {"ostreld_report_dir": "%s", "ostreld_ctl_command": ["nsenter", "-t", "%s", "--ipc", "--mount", "--pid", "%s", "--key-file", "%s", "--state-dir", "%s"]}' \
      "$separator" "$name" "$work/$name/reports" "${holders[index]}" "$client" "$fixture/ostrelkey.json" "$fixture/state"
    separator=", "
  done
  printf '}, "vars": {"ansible_connection": "local", "ansible_become": false, "ansible_python_interpreter": "%s"}}}\n' \
    "$(command -v python3)"
} >"$work/inventory.yml"

# shellcheck source=playbook_run.sh
source "$(dirname "$self")/playbook_run.sh"

# run_upgrade RUN EXTRA_VARS...: upgrade.yml, fetching into $work/RUN-fetched.
run_upgrade() {
  local run=$1
  shift
  run_playbook "$run" "$playbooks/upgrade.yml" \
    -e "ostreld_fetch_dir=$work/$run-fetched" -e "ostreld_upgrade_timeout=30" "$@"
}

# summary RUN HOST: the host's summary line from the run's output.
summary() {
  grep -E "^ *\"msg\": \"$2: exit status " "$work/$1.out" | sed -E 's/^ *"msg": "//; s/"$//' || true
}

check_summary() {
  local run=$1 name=$2 pattern=$3 line
  line=$(summary "$run" "$name")
  [[ $(grep -c . <<<"$line") -eq 1 && $line =~ $pattern ]] ||
    fail "$run: summary of $name is '$line', expected /$pattern/; $(output_of "$run")"
}
check_fetched() {
  local run=$1 name=$2 expected=$3 files
  files=("$work/$run-fetched/$name"/*)
  [[ ${#files[@]} -eq 1 && -f ${files[0]} && $(cat "${files[0]}") == "$expected" ]] ||
    fail "$run: fetched for $name: ${files[*]}, expected one file holding '$expected'; $(output_of "$run")"
}
requests_served() {
  grep -c "Running upgrade script" "$work/$1/syslog" || true
}

# ---- run 1: one host at a time, no failure allowed
run_upgrade run1 -e ostreld_serial=1 -e ostreld_max_fail_percentage=0
[[ $(run_status run1) -eq 2 ]] ||
  fail "run1: ansible-playbook exit status $(run_status run1), expected 2 (a host failed); $(output_of run1)"
check_summary run1 h1 '^h1: exit status 0 \(succeeded\): .+'
check_summary run1 h2 '^h2: exit status 3 \(script exited 3\): .+'
grep -q "fatal: \[h2\]: FAILED! .*upgrade failed on h2: exit status 3" "$work/run1.out" ||
  fail "run1: h2 did not fail; $(output_of run1)"
check_fetched run1 h1 "upgraded h1"
check_fetched run1 h2 "partial h2"
# The batch after the failure did not run: h3 and h4 were never asked.
for name in h3 h4; do
  grep -qE "\[$name\]" "$work/run1.out" && fail "run1: $name was reached after h2 failed; $(output_of run1)"
  [[ ! -e $work/run1-fetched/$name ]] || fail "run1: something was fetched from $name"
done
[[ $(requests_served h3) -eq 0 && -z $(ls -A "$work/h3/reports") ]] ||
  fail "run1: h3's daemon served a request: $(cat "$work/h3/syslog")"
[[ $(requests_served h1) -eq 1 && $(requests_served h2) -eq 1 ]] ||
  fail "run1: h1 and h2 were not each served once: $(cat "$work/h1/syslog" "$work/h2/syslog")"

# ---- run 2: two hosts a batch, half of a batch may fail
run_upgrade run2 -e ostreld_serial=2 -e ostreld_max_fail_percentage=50 -e ostreld_upgrade_name=second
[[ $(run_status run2) -eq 2 ]] ||
  fail "run2: ansible-playbook exit status $(run_status run2), expected 2; $(output_of run2)"
check_summary run2 h1 '^h1: exit status 0 \(succeeded\): .+'
check_summary run2 h2 '^h2: exit status 3 \(script exited 3\): .+'
check_summary run2 h3 '^h3: exit status 124 \(script timed out\): .+'
check_summary run2 h4 '^h4: exit status 1 \(request not sent\): .*No request queue with key .*is ostreld running\?$'
grep -q "Traceback" "$work/run2.out" && fail "run2: a Python traceback; $(output_of run2)"
for name in h2 h3 h4; do
  grep -q "fatal: \[$name\]: FAILED! .*upgrade failed on $name: " "$work/run2.out" ||
    fail "run2: $name did not fail; $(output_of run2)"
done
check_fetched run2 h1 "upgraded h1"
check_fetched run2 h3 "starting h3"
[[ -f $work/run2-fetched/h2/second.txt && -f $work/h2/reports/second.txt ]] ||
  fail "run2: h2's output file is not named after the run; $(output_of run2)"
[[ ! -e $work/run2-fetched/h4 ]] || fail "run2: something was fetched from h4, which has no daemon"

echo "fleet rolling upgrade: passed"
