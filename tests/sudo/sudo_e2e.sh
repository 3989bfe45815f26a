#!/bin/bash
# The packaged sudo rule with the real /usr/bin/sudo:
#  - /etc/sudoers.d holds only the rule, naming the test's upgrade script;
#  - the daemon runs as the unprivileged user ostrel and, on a request sent
#    with ostrelctl, really runs the script as root, its output in the file;
#  - the same user can run nothing else through sudo;
#  - the daemon's script time-out stops a hanging script run through sudo:
#    sudo keeps the daemon's real uid, so the daemon may signal it, and it
#    passes the SIGTERM on; the run is recorded as timed out, and
#    "ostrelctl upgrade --wait" ends with 124.
#
#   sudo_e2e.sh DAEMON CLIENT RULE_FILE FIXTURE_DIR SYSLOG_CATCHER
#
# SYSLOG_CATCHER gives the namespace a /dev/log of its own and keeps what
# comes there in a file.
# DAEMON is built with its key file and script in FIXTURE_DIR and sudo at
# /usr/bin/sudo. FIXTURE_DIR is made in the test's mount namespace, on a
# fresh tmpfs over its parent; it never exists on the host. Needs root (for the namespaces, the user switch and sudo's
# own checks); exits 77, "skipped", without it.
set -euo pipefail

# shellcheck source=../support/shell_test.sh
source "$(dirname "${BASH_SOURCE[0]}")/../support/shell_test.sh"

if [[ ${1:-} != --inside ]]; then
  [[ $# -eq 5 ]] || {
    echo "usage: $0 DAEMON CLIENT RULE_FILE FIXTURE_DIR SYSLOG_CATCHER" >&2
    exit 2
  }
  [[ $(id -u) -eq 0 ]] || skip "needs root"
  [[ -x /usr/bin/sudo && -u /usr/bin/sudo ]] || skip "/usr/bin/sudo is not installed set-user-ID"
  for tool in unshare setpriv visudo getent; do
    command -v "$tool" >/dev/null || skip "$tool is missing"
  done
  # FIXTURE_DIR exists only in the test's own mount namespace: there its
  # parent (/run) becomes a fresh tmpfs, so that each run has its own and
  # nothing is made on the host.
  parent=$(dirname "$4")
  [[ $parent != / && -d $parent && ! -L $parent && $(stat -c %u "$parent") -eq 0 ]] ||
    fail "$parent is not a directory of root's to mount on"
  # Own mount, IPC and pid namespaces: the host's sudoers, users, queues and
  # processes stay untouched, and everything started here ends with it.
  exec unshare --mount --propagation private --ipc --pid --fork --mount-proc \
    bash "$0" --inside "$@"
fi

shift
daemon=$(readlink -f "$1") client=$(readlink -f "$2") rule=$(readlink -f "$3") dir=$4
catcher=$(readlink -f "$5")
user=ostrel

mount -t tmpfs -o mode=0755 ostrel-sudo-e2e "$(dirname "$dir")"
mkdir -m 0755 "$dir"
# The system log of this namespace: what the daemon and sudo log lands in
# $dir/syslog.
: >"$dir/syslog.ready"
"$catcher" "$dir/.host-dev" "$dir/syslog" >"$dir/syslog.ready" &
syslog_ready() { [[ $(cat "$dir/syslog.ready") == ready ]]; }
wait_until "a system log of our own" syslog_ready
# ctest starts this in the build tree, which the user may not be able to
# enter (a checkout under a 0700 home directory): everything the user runs
# starts from the fixture directory instead.
cd "$dir"
# A copy of /etc of this namespace's own, bound over the directory: the
# host's user database may change while the test runs (a package adding its
# user, another test run), and a file bound over /etc/passwd would be
# dropped from this namespace when the host renames a new one over it.
# /etc/sudoers.d holds only the rule.
cp -a /etc "$dir/etc"
find "$dir/etc/sudoers.d" -mindepth 1 -delete
install -m 0440 "$rule" "$dir/etc/sudoers.d/ostreld"
mount --bind "$dir/etc" /etc
visudo -c -q || fail "visudo rejects the sudoers set-up"

# The user the rule names; made in this namespace's /etc when the host has none.
if ! getent passwd "$user" >/dev/null; then
  free_id=""
  for candidate in $(seq 64900 64999); do
    if ! getent passwd "$candidate" >/dev/null && ! getent group "$candidate" >/dev/null; then
      free_id=$candidate
      break
    fi
  done
  [[ -n $free_id ]] || fail "no free id for user $user"
  # sudo's PAM account check wants a shadow entry too, as adduser makes one.
  echo "$user:x:$free_id:$free_id:ostrel test:/nonexistent:/usr/sbin/nologin" >>/etc/passwd
  getent group "$user" >/dev/null || echo "$user:x:$free_id:" >>/etc/group
  echo "$user:*:$(($(date +%s) / 86400)):0:99999:7:::" >>/etc/shadow
fi
[[ $(id -u "$user") -ne 0 ]] || fail "user $user is root"

as_user() {
  setpriv --reuid="$user" --regid="$user" --clear-groups -- "$@"
}

# The build tree may not be reachable for the user; the fixture dir is.
install -m 0755 "$daemon" "$dir/ostreld"
install -m 0755 "$client" "$dir/ostrelctl"
: >"$dir/ostrelkey.json"
cat >"$dir/upgradeapache2.sh" <<'EOF'
echo "uid $(id -u)"
echo "real uid $(id -ru)"
echo "arguments $#"
EOF
chmod 0644 "$dir/upgradeapache2.sh"
cp "$dir/upgradeapache2.sh" "$dir/other.sh"
mkdir -m 0755 "$dir/out" "$dir/state"
chown "$user:$user" "$dir/out" "$dir/state"
echo 0 >"$dir/ostreld.conf"

daemon_pid=""
stop_daemon() {
  if [[ -n $daemon_pid ]] && kill -0 "$daemon_pid" 2>/dev/null; then
    kill -KILL "$daemon_pid" 2>/dev/null || true
  fi
}
trap stop_daemon EXIT

(cd "$dir" && exec setpriv --reuid="$user" --regid="$user" --clear-groups -- \
  "$dir/ostreld" -c "$dir/ostreld.conf" >"$dir/daemon.out" 2>&1) &
daemon_pid=$!

key_options=(--key-file "$dir/ostrelkey.json")
# daemon_alive: fails the test when the daemon has ended.
daemon_alive() {
  kill -0 "$daemon_pid" 2>/dev/null || fail "the daemon ended: $(cat "$dir/daemon.out")"
}
# status succeeds once the queue is there and the daemon's record says it serves.
daemon_serves() {
  daemon_alive
  as_user "$dir/ostrelctl" "${key_options[@]}" --state-dir "$dir/state" status >/dev/null 2>&1
}
wait_until "the daemon to serve" daemon_serves
status_text=$(as_user "$dir/ostrelctl" "${key_options[@]}" --state-dir "$dir/state" status) ||
  fail "no request queue: $(cat "$dir/daemon.out")"
grep -q "^mode:         0660$" <<<"$status_text" || fail "queue mode: $status_text"
grep -q "^owner:        $user:" <<<"$status_text" || fail "queue owner: $status_text"

# A relative path, as an operator would type it, from the output directory.
(cd "$dir/out" && as_user "$dir/ostrelctl" "${key_options[@]}" upgrade result) ||
  fail "ostrelctl upgrade failed"

expected=$'uid 0\nreal uid 0\narguments 0'
content=""
script_wrote_all() {
  daemon_alive
  [[ -f $dir/out/result ]] && content=$(cat "$dir/out/result") && [[ $content == "$expected" ]]
}
poll_until script_wrote_all ||
  fail "after ${wait_limit_seconds}s, the output file holds '$content', expected '$expected'; daemon: $(cat "$dir/daemon.out")"
[[ $(stat -c %U "$dir/out/result") == "$user" ]] || fail "output file is not the daemon user's"

# Nothing but the one command: each of these must be refused, and none may
# leave its mark.
mark="$dir/out/mark"
refused=(
  "/usr/bin/touch $mark"
  "bash -c 'touch $mark'"
  "sh $dir/upgradeapache2.sh"
  "bash $dir/other.sh"
  "bash $dir/upgradeapache2.sh extra"
  "bash -x $dir/upgradeapache2.sh"
  "-u nobody bash $dir/upgradeapache2.sh"
  "-s"
  "-i"
  "-e /etc/sudoers.d/ostreld"
)
for words in "${refused[@]}"; do
  eval "arguments=($words)"
  if as_user /usr/bin/sudo -n "${arguments[@]}" </dev/null >/dev/null 2>&1; then
    fail "sudo let $user run: $words"
  fi
done
[[ ! -e $mark ]] || fail "a refused command ran anyway"
listing=$(as_user /usr/bin/sudo -n -l 2>&1) || fail "sudo -l as $user: $listing"
grep -q "(root) NOPASSWD: /usr/bin/bash $dir/upgradeapache2.sh\$" <<<"$listing" ||
  fail "sudo -l does not show the rule: $listing"
[[ $(grep -c "NOPASSWD\|(ALL" <<<"$listing") -eq 1 ]] || fail "more than one rule for $user: $listing"

# The time-out through the real sudo, with a script that hangs.
#   reload_with SETTINGS: the configuration, re-read by the daemon.
reloads=0
reload_with() {
  printf '0\n%s\n' "$1" >"$dir/ostreld.conf"
  kill -HUP "$daemon_pid"
  reloads=$((reloads + 1))
  poll_until reloaded || fail "no reload in ${wait_limit_seconds}s: $(cat "$dir/syslog")"
}
reloaded() {
  [[ $(grep -c "Reloaded configuration file $dir/ostreld.conf" "$dir/syslog") -ge $reloads ]]
}
#   wait_timed_out NAME: upgrade --wait for out/NAME must end in the time-out.
wait_timed_out() {
  local waited wait_status=0
  waited=$(cd "$dir/out" && as_user "$dir/ostrelctl" "${key_options[@]}" --state-dir "$dir/state" \
    upgrade --wait --timeout "$wait_limit_seconds" "$1" 2>&1) || wait_status=$?
  [[ $wait_status -eq 124 ]] || fail "upgrade --wait gave $wait_status: $waited; log: $(cat "$dir/syslog")"
  [[ $waited == *"ostrelctl: upgrade of $dir/out/$1: timed out" ]] || fail "upgrade --wait said: $waited"
}
#   script_processes: how many processes of this pid namespace run the script.
script_processes() {
  local count=0 cmdline
  for cmdline in /proc/[0-9]*/cmdline; do
    if grep -qsF "$dir/upgradeapache2.sh" "$cmdline"; then
      count=$((count + 1))
    fi
  done
  echo "$count"
}
#   hanging_script TRAP: an upgrade script that hangs, with that trap.
hanging_script() {
  printf '%s\necho "script started"\nwhile :; do sleep 0.1; done\n' "$1" >"$dir/upgradeapache2.sh"
}
timed_out_line="Upgrade script $dir/upgradeapache2.sh timed out after 1 seconds"
killed_line="Upgrade script $dir/upgradeapache2.sh killed after a grace of 1 seconds"

# A script that ends on SIGTERM: the daemon, as user ostrel, may signal sudo
# (which keeps its real uid), sudo passes the SIGTERM on, the script's trap
# runs, no SIGKILL is needed, and nothing of it is left running.
hanging_script "trap 'echo \"script got SIGTERM\"; exit 143' TERM"
reload_with $'script_timeout = 1\nscript_kill_grace = 60'
wait_timed_out hung
[[ $(grep -cF "$timed_out_line" "$dir/syslog") -eq 1 ]] || fail "no time-out in the log: $(cat "$dir/syslog")"
! grep -q "killed after a grace" "$dir/syslog" || fail "the script needed a SIGKILL: $(cat "$dir/syslog")"
[[ $(cat "$dir/out/hung") == $'script started\nscript got SIGTERM' ]] ||
  fail "the script did not see the SIGTERM: $(cat "$dir/out/hung")"
[[ $(script_processes) -eq 0 ]] || fail "the script still runs"
status_text=$(as_user "$dir/ostrelctl" "${key_options[@]}" --state-dir "$dir/state" status)
grep -q "timed-out  *$dir/out/hung\$" <<<"$status_text" || fail "status shows: $status_text"

# A script that ignores SIGTERM: after the grace the daemon's SIGKILL ends
# sudo, the run ends as timed out and the daemon serves on, but the script
# itself outlives sudo, as the manual says, until the service's stop ends
# its control group (here: until we end it).
hanging_script "trap '' TERM"
reload_with $'script_timeout = 1\nscript_kill_grace = 1'
wait_timed_out deaf
[[ $(grep -cF "$timed_out_line" "$dir/syslog") -eq 2 ]] || fail "no second time-out: $(cat "$dir/syslog")"
grep -qF "$killed_line" "$dir/syslog" || fail "no SIGKILL after the grace: $(cat "$dir/syslog")"
[[ $(script_processes) -eq 1 ]] || fail "$(script_processes) processes run the script, not the 1 left by sudo"
for cmdline in /proc/[0-9]*/cmdline; do
  if grep -qsF "$dir/upgradeapache2.sh" "$cmdline"; then
    pid=${cmdline#/proc/}
    kill -KILL "${pid%/cmdline}" 2>/dev/null || true
  fi
done

kill -INT "$daemon_pid"
daemon_status=0
wait "$daemon_pid" || daemon_status=$?
daemon_pid=""
[[ $daemon_status -eq 0 ]] || fail "daemon exit status $daemon_status: $(cat "$dir/daemon.out")"
grep -qF "Tesing...... Type:1      $dir/out/result" "$dir/daemon.out" ||
  fail "the daemon did not show the request: $(cat "$dir/daemon.out")"

echo "sudo end-to-end: passed"
