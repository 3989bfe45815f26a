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
#   h2  its script fails with status 1
#   h3  its script fails with status 2
#   h4  its script fails with status 125
#   h5  its script hangs; the daemon's script_timeout ends it
#   h6  no daemon runs
#
# Each host's outcome comes from the object of "ostrelctl upgrade --wait
# --json": the exit statuses 1, 2 and 125 of a script are the script's, not
# ostrelctl's own failures. Check mode first: no request is sent, and each
# host says so. Run 1, two hosts per batch, no failure allowed: h1 and h2
# run, and h2's failure stops the play before the next batch. Run 2, two
# hosts, then all the others, half of a batch may fail: the second batch
# runs too, and every host shows what became of it (changed, failed,
# fetched, its summary).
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
  wait_until "the log drain of $dir" test -e "$dir/log-ready"

  : >"$fixture/ostrelkey.json"
  printf '#!/bin/sh\nexec "$@"\n' >"$fixture/sudo"
  chmod 0755 "$fixture/sudo"
  install -m 0755 "$dir/script" "$fixture/upgradeapache2.sh"
  mkdir -m 0750 "$fixture/state"

  if ((with_daemon)); then
    (cd / && exec "$daemon" -c "$dir/ostreld.conf" </dev/null >"$dir/daemon.out" 2>&1) &
    daemon_pid=$!
    # Ready once its queue, the only one in this IPC namespace, exists.
    has_queue() {
      kill -0 "$daemon_pid" 2>/dev/null || fail "the daemon of $dir ended: $(cat "$dir/daemon.out")"
      ipcs -q | grep -q '^0x'
    }
    wait_until "the queue of the daemon of $dir" has_queue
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

work=$(temp_dir fleet)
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
start_host h2 1 $'echo "partial h2"\necho "h2 broke" >&2\nexit 1'
start_host h3 1 $'echo "partial h3"\nexit 2'
start_host h4 1 $'echo "partial h4"\nexit 125'
start_host h5 1 $'echo "starting h5"\nexec sleep 60' $'0\nscript_timeout = 1\nscript_kill_grace = 1'
start_host h6 0 'echo "never run"'

hosts=(h1 h2 h3 h4 h5 h6)
holders=()
for index in "${!hosts[@]}"; do
  name=${hosts[index]}
  poll_until test -f "$work/$name/ready" ||
    fail "host $name did not come up in ${wait_limit_seconds}s: $(cat "$work/$name/host.out")"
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
    -e "ostreld_fetch_dir=$work/$run-fetched" -e "ostreld_upgrade_timeout=$wait_limit_seconds" "$@"
}

# summary RUN HOST: the host's summary line from the run's output.
summary() {
  grep -E "^ *\"msg\": \"$2: " "$work/$1.out" | sed -E 's/^ *"msg": "//; s/"$//' || true
}
# recap RUN HOST: the host's PLAY RECAP counters, e.g. "ok=5 changed=2 ... failed=1 ...".
recap() {
  grep -E "^$2 +: ok=" "$work/$1.out" | sed -E "s/^$2 +: //; s/ +/ /g"
}

# check_host RUN HOST CHANGED FAILED SUMMARY_PATTERN [FETCHED_TEXT]: what
# became of the host: whether it changed and failed, its summary line, and
# the one file fetched from it (none without FETCHED_TEXT).
check_host() {
  local run=$1 name=$2 changed=$3 failed=$4 pattern=$5 line counters files
  line=$(summary "$run" "$name")
  [[ $(grep -c . <<<"$line") -eq 1 && $line =~ $pattern ]] ||
    fail "$run: summary of $name is '$line', expected /$pattern/; $(output_of "$run")"
  counters=$(recap "$run" "$name")
  [[ $counters =~ changed=([0-9]+) ]] && (((BASH_REMATCH[1] > 0) == changed)) ||
    fail "$run: $name changed? expected $changed: $counters; $(output_of "$run")"
  [[ $counters =~ failed=([0-9]+) ]] && (((BASH_REMATCH[1] > 0) == failed)) ||
    fail "$run: $name failed? expected $failed: $counters; $(output_of "$run")"
  if ((failed)); then
    grep -qF "fatal: [$name]: FAILED! => {\"changed\": false, \"msg\": \"upgrade failed on $line\"}" "$work/$run.out" ||
      fail "$run: $name did not fail with its summary; $(output_of "$run")"
  fi
  if [[ $# -eq 6 ]]; then
    files=("$work/$run-fetched/$name"/*)
    [[ ${#files[@]} -eq 1 && -f ${files[0]} && $(cat "${files[0]}") == "$6" ]] ||
      fail "$run: fetched for $name: ${files[*]}, expected one file holding '$6'; $(output_of "$run")"
  else
    [[ ! -e $work/$run-fetched/$name ]] || fail "$run: something was fetched from $name; $(output_of "$run")"
  fi
}
requests_served() {
  grep -c "Running upgrade script" "$work/$1/syslog" 2>/dev/null || true
}
# A served run's details: "(run S; D s; ostrelctl exit status N)".
served() {
  echo "\(run [0-9]+; [0-9]+\.[0-9]{3} s; ostrelctl exit status $1\)$"
}

# ---- check mode: nothing is sent, and each host says so
run_upgrade check --check -e ostreld_serial=2 -e ostreld_max_fail_percentage=0
[[ $(run_status check) -eq 0 ]] || fail "check: ansible-playbook exit status $(run_status check); $(output_of check)"
for name in "${hosts[@]}"; do
  grep -qE "^ *\"msg\": \"check mode: no request sent; $name would be asked to run its upgrade script into " \
    "$work/check.out" || fail "check: $name does not say that no request was sent; $(output_of check)"
  [[ $(recap check "$name") == *" changed=0 "*" failed=0 "* ]] || fail "check: $name: $(recap check "$name")"
  [[ $(requests_served "$name") -eq 0 ]] || fail "check: $name's daemon served a request: $(cat "$work/$name/syslog")"
  [[ -z $(ls -A "$work/$name/reports") ]] || fail "check: $name has an output file"
done
[[ ! -e $work/check-fetched ]] || fail "check: something was fetched"

# ---- run 1: two hosts a batch, no failure allowed
run_upgrade run1 -e ostreld_serial=2 -e ostreld_max_fail_percentage=0
[[ $(run_status run1) -eq 2 ]] ||
  fail "run1: ansible-playbook exit status $(run_status run1), expected 2 (a host failed); $(output_of run1)"
check_host run1 h1 1 0 "^h1: succeeded $(served 0)" "upgraded h1"
check_host run1 h2 1 1 "^h2: script exited 1 $(served 1)" "partial h2"
# The batch after the failure did not run: h3 to h6 were never asked.
for name in h3 h4 h5 h6; do
  grep -qE "\[$name\]" "$work/run1.out" && fail "run1: $name was reached after h2 failed; $(output_of run1)"
  [[ ! -e $work/run1-fetched/$name ]] || fail "run1: something was fetched from $name"
  [[ $(requests_served "$name") -eq 0 && -z $(ls -A "$work/$name/reports") ]] ||
    fail "run1: $name's daemon served a request: $(cat "$work/$name/syslog")"
done
[[ $(requests_served h1) -eq 1 && $(requests_served h2) -eq 1 ]] ||
  fail "run1: h1 and h2 were not each served once: $(cat "$work/h1/syslog" "$work/h2/syslog")"

# ---- run 2: two hosts, then the other four; half of a batch may fail
run_upgrade run2 -e '{"ostreld_serial": [2, "100%"]}' -e ostreld_max_fail_percentage=50 \
  -e ostreld_upgrade_name=second
[[ $(run_status run2) -eq 2 ]] ||
  fail "run2: ansible-playbook exit status $(run_status run2), expected 2; $(output_of run2)"
grep -q "Traceback" "$work/run2.out" && fail "run2: a Python traceback; $(output_of run2)"
check_host run2 h1 1 0 "^h1: succeeded $(served 0)" "upgraded h1"
check_host run2 h2 1 1 "^h2: script exited 1 $(served 1)" "partial h2"
check_host run2 h3 1 1 "^h3: script exited 2 $(served 2)" "partial h3"
check_host run2 h4 1 1 "^h4: script exited 125 $(served 125)" "partial h4"
check_host run2 h5 1 1 "^h5: script timed out $(served 124)" "starting h5"
check_host run2 h6 0 1 '^h6: request not sent \(.+; ostrelctl exit status 125\)$'
[[ -f $work/run2-fetched/h2/second.txt && -f $work/h2/reports/second.txt ]] ||
  fail "run2: h2's output file is not named after the run; $(output_of run2)"

echo "fleet rolling upgrade: passed"
