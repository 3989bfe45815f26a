#!/bin/bash
# The service under a real systemd: the built package installed, as an
# operator installs it, inside a minimal Debian 12 booted with systemd-nspawn
# (tests/support/debian_root.sh), and taken through its life. Nothing is a
# stand-in: systemd 252 as PID 1, journald, sudo, dpkg and apt, the shipped
# unit, sudo rule and maintainer scripts. The fixture is only the host's key
# file, an upgrade script (upgrade_fixture.sh: what a run does is named by
# its output file) and a sender, alice, inside group ostrel.
#
#   1. boot: the unit is active (READY) and "systemctl status" shows STATUS=
#   2. ostrelctl upgrade --wait as alice: the outcome, exit status 0, the
#      script's 7, 128+10 for SIGUSR1, the output written as root
#   3. journalctl OSTREL_REQUEST_ID=... shows the run, the script's stderr
#   4. systemctl reload, and the new pause inside force
#   5. systemctl stop and restart while a script runs; the serials go on
#   6. the daemon killed (SIGKILL) during a run: Restart=on-failure
#   7. a package upgrade (OSTREL_DEB_NEXT) during a run, by the operator
#      (apt-get returns at once) and by the script itself (no deadlock)
#   8. a process that the first script left running lives through 2 to 7
#   9. an orderly reboot (the history kept) and a reset during a run (the
#      run recorded as interrupted)
#  10. purge
#
#   OSTREL_DEB=base.deb OSTREL_DEB_NEXT=next.deb bash tests/booted/service_test.sh
#
# OSTREL_DEB_NEXT must hold a higher version than OSTREL_DEB.
# OSTREL_DEBIAN_ROOT: a root made by debian_root_ensure (default: made or
# taken from the cache here). Needs root; exits 77, "skipped", where this
# machine can't boot a container. Each check prints "ok: " or "FAILED: ";
# a failed one does not stop the life unless what follows can't go on.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=../support/shell_test.sh
source "$here/../support/shell_test.sh"
# shellcheck source=../support/debian_root.sh
source "$here/../support/debian_root.sh"

if [[ ! -f ${OSTREL_DEB:-} || ! -f ${OSTREL_DEB_NEXT:-} ]]; then
  echo "service_test.sh: OSTREL_DEB and OSTREL_DEB_NEXT must name the two packages" >&2
  exit 2
fi
debian_root_probe || skip "$debian_root_probe_reason"
command -v python3 >/dev/null || skip "no python3 to read ostrelctl's JSON"
started_at=$SECONDS
if [[ -n ${OSTREL_DEBIAN_ROOT:-} ]]; then
  DEBIAN_ROOT=$OSTREL_DEBIAN_ROOT
else
  debian_root_ensure
fi
base_version=$(dpkg-deb -f "$OSTREL_DEB" Version)
next_version=$(dpkg-deb -f "$OSTREL_DEB_NEXT" Version)
dpkg --compare-versions "$next_version" gt "$base_version" ||
  fail "OSTREL_DEB_NEXT ($next_version) is not later than OSTREL_DEB ($base_version)"

failures=()
not_shown=()
pass() { echo "ok: $*"; }
failed() {
  echo "FAILED: $*"
  failures+=("$*")
}
# check NAME COMMAND...: one check of what the operator sees.
check() {
  local name=$1
  shift
  if "$@"; then pass "$name"; else failed "$name"; fi
}
# What systemd said of kills in ostreld's control group that failed (the
# EIO of some containers), gathered for each boot before it ends.
kill_failures=0
gather_kill_failures() {
  local found
  found=$(inside journalctl -b 0 --no-pager -o cat _PID=1 2>/dev/null |
    grep "^ostreld\.service: .*\(Failed to .*kill\|Failed to send signal\|auxiliary processes\)" | sort | uniq -c) || true
  if [[ -n $found ]]; then
    sed 's/^ */  | systemd: (times) /' <<<"$found"
    kill_failures=$((kill_failures + $(awk '{ n += $1 } END { print n }' <<<"$found")))
  fi
}
# section TITLE: a step of the life, with the seconds so far.
section() { echo "== $* (at $((SECONDS - started_at)) s)"; }
finish() {
  echo
  local line
  if ((kill_failures > 0)); then
    not_shown+=("that KillMode=process is what keeps the leftovers alive: systemd failed to kill processes of a control group $kill_failures time(s) in this container (the lines \"systemd:\" above), so a leftover may survive whatever the KillMode; the unit's KillMode=process, as systemd loaded it, is checked")
  fi
  for line in "${not_shown[@]}"; do
    echo "not shown here: $line"
  done
  echo "service_test: $((SECONDS - started_at)) s"
  if ((${#failures[@]} > 0)); then
    echo "service_test: ${#failures[@]} check(s) failed:"
    printf '  %s\n' "${failures[@]}"
    exit 1
  fi
  echo "service_test: passed"
  exit 0
}
# fatal WHAT: a failure after which the life can't go on.
fatal() {
  failed "$*"
  echo "(the life can't go on after this)"
  inside journalctl --no-pager -n 40 || true
  gather_kill_failures
  finish
}

container_boot life "$DEBIAN_ROOT"
work=$(container_dir life)
inside() { container_run life "$@"; }
as_alice() { container_run_as life alice "$@"; }

# ---- the sender's side: ostrelctl upgrade --wait --json as alice
# send NAME [OPTION...]: sends /srv/reports/NAME.txt and waits for the
# outcome; sets rc and json. send_bg NAME: the same inside the background;
# await NAME SECONDS then sets rc and json, or returns 1 when it has not
# ended.
send() {
  local name=$1
  shift
  rc=0
  json=$(as_alice ostrelctl upgrade --wait --json "$@" "/srv/reports/$name.txt" 2>"$work/$name.err") || rc=$?
  echo "$json" >"$work/$name.json"
}
send_bg() {
  local name=$1
  shift
  rm -f "$work/$name.rc"
  (
    status=0
    as_alice ostrelctl upgrade --wait --json "$@" "/srv/reports/$name.txt" \
      >"$work/$name.json" 2>"$work/$name.err" || status=$?
    echo "$status" >"$work/$name.rc"
  ) &
}
await() {
  local name=$1 seconds=$2 tries
  for ((tries = 0; tries < seconds * 20; tries++)); do
    if [[ -s $work/$name.rc ]]; then
      rc=$(cat "$work/$name.rc")
      json=$(cat "$work/$name.json")
      return 0
    fi
    sleep 0.05
  done
  return 1
}
# field NAME: a member of the last JSON object ("" for null).
field() {
  python3 -c '
import json, sys
try:
    value = json.loads(sys.argv[1]).get(sys.argv[2])
except ValueError:
    value = None
print("" if value is None else str(value).lower() if isinstance(value, bool) else value)' "$json" "$1"
}
# outcome_is OUTCOME CODE EXIT: the last reply says so.
outcome_is() {
  [[ $(field outcome) == "$1" && $(field code)$(field signal) == "$2" && $rc == "$3" ]] || {
    echo "  (reply: exit $rc, $json; stderr: $(cat "$work"/*.err 2>/dev/null | tail -1))"
    return 1
  }
}
# running NAME SECONDS: the script of run NAME has started and runs.
running() {
  local tries
  for ((tries = 0; tries < $2 * 20; tries++)); do
    inside test -s "/run/ostrel-test/running-$1" && return 0
    sleep 0.05
  done
  return 1
}
release() { inside touch "/run/ostrel-test/release-$1"; }
script_pid() { inside cat "/run/ostrel-test/running-$1" 2>/dev/null; }
# (a minimal Debian 12 has no /bin/kill: the shell's own kill)
alive() { inside sh -c 'kill -0 "$1"' sh "$1" 2>/dev/null; }

# ---- the daemon's side as the operator sees it
journal() {
  inside sh -c 'if [ -f /var/lib/ostreld/journal ]; then cat /var/lib/ostreld/journal; else cat /run/ostreld/journal; fi' 2>/dev/null
}
main_pid() { inside systemctl show --property=MainPID --value ostreld; }
active_state() { inside systemctl show --property=ActiveState --value ostreld; }
# wait_active SECONDS [NOT_PID]: the unit is active, with another main pid
# than NOT_PID.
wait_active() {
  local tries
  for ((tries = 0; tries < $1 * 10; tries++)); do
    if [[ $(active_state) == active && $(main_pid) != 0 && $(main_pid) != "${2:-}" ]]; then
      return 0
    fi
    sleep 0.1
  done
  return 1
}
# wait_restarted SECONDS OLD_PID: a new daemon runs, serving or still
# starting (it may wait for a script of the one before to end first).
wait_restarted() {
  local tries pid
  for ((tries = 0; tries < $1 * 10; tries++)); do
    pid=$(main_pid)
    if [[ $pid != 0 && $pid != "$2" && $(active_state) == @(active|activating) ]]; then
      return 0
    fi
    sleep 0.1
  done
  return 1
}
# The leftover, by pid and start time.
leftover_id() {
  inside sh -c 'pid=$(cat /run/ostrel-test/leftover.pid) && echo "$pid $(cut -d" " -f22 /proc/$pid/stat)"' 2>/dev/null
}
leftover_lives() { [[ -n $leftover && $(leftover_id) == "$leftover" ]]; }
# The daemon runs the binary that is installed (not a deleted one).
runs_installed_binary() {
  [[ $(inside readlink "/proc/$(main_pid)/exe") == /usr/sbin/ostreld ]]
}
installed_version() { inside dpkg-query -W -f='${Version}' ostreld; }
# serial_of NAME: the serial of the run of /srv/reports/NAME.txt.
serial_of() {
  journal | awk -F'\t' -v p="path=/srv/reports/$1.txt" '$1 == "taken" && $4 == p { sub(/^serial=/, "", $3); print $3 }' | tail -1
}
# The highest serial inside the journal (0 for none).
max_serial() {
  journal | awk -F'\t' '$1 == "taken" { sub(/^serial=/, "", $3); if ($3 + 0 > max) max = $3 + 0 } END { print max + 0 }'
}
# serial_is NAME N: the run of NAME has serial N.
serial_is() {
  [[ $(serial_of "$1") == "$2" ]] || {
    echo "  (the serial of $1 is $(serial_of "$1"), not $2)"
    return 1
  }
}
never_taken() { ! journal | grep -qF "path=/srv/reports/$1.txt"; }
not_started() { ! inside grep -q "^start $1 " /var/log/ostrel-test/order; }
# ended_as NAME OUTCOME: the journal ends the run of NAME once, as OUTCOME.
ended_as() {
  local serial
  serial=$(serial_of "$1")
  [[ -n $serial ]] && journal | awk -F'\t' -v s="serial=$serial" -v o="outcome=$2" '
    $1 == "ended" && $3 == s { n++; if ($4 == o) found = 1 }
    END { exit !(n == 1 && found) }'
}
# nothing_sent NAME: ostrelctl said that the daemon is not running and that
# nothing was sent, and its JSON says sent false.
nothing_sent() {
  grep -qi "not running" "$work/$1.err" && grep -qi "nothing was sent" "$work/$1.err" &&
    [[ $(field sent) == false ]]
}

section "can this container show what a stop kills?"
# The issue saw systemd's kill of the leftovers inside a unit's control group
# fail with EIO inside containers ("Failed to send signal SIGKILL to auxiliary
# processes"), so that a leftover survived even KillMode=mixed. Probe it
# with a transient unit of that mode.
inside systemd-run --quiet --unit=ostrel-kill-probe --property=KillMode=mixed \
  sh -c 'sleep 600 & echo $! >/run/kill-probe.pid; exec sleep 601'
sleep 0.3
inside systemctl stop ostrel-kill-probe
if ! inside sh -c 'kill -0 "$(cat /run/kill-probe.pid)"' 2>/dev/null; then
  echo "yes: systemd kills what KillMode=mixed leaves in a stopped unit's control group"
else
  inside sh -c 'kill "$(cat /run/kill-probe.pid)"' || true
  not_shown+=("that a stop, a restart or a crash would kill what the script leaves running: systemd can't kill a unit's leftover processes in this container (a leftover survived KillMode=mixed), so the checks of the leftover pass here whatever the KillMode; the unit's KillMode=process, as systemd loaded it, is checked")
fi

section "1. install and boot"
inside mkdir -p /vemo/etc/ostrel /vemo/apps/ostrel/sbin /srv/reports
inside sh -c 'echo "{}" >/vemo/etc/ostrel/ostrelkey.json'
container_copy_in life "$here/upgrade_fixture.sh" /vemo/apps/ostrel/sbin/upgradeapache2.sh 755
container_copy_in life "$OSTREL_DEB" /root/ostreld-base.deb 644
container_copy_in life "$OSTREL_DEB_NEXT" /root/ostreld-next.deb 644
inside adduser --quiet --disabled-password --gecos "" alice
if inside env DEBIAN_FRONTEND=noninteractive apt-get install -y /root/ostreld-base.deb >"$work/install.log" 2>&1; then
  pass "apt-get install ./ostreld $base_version, offline, in a minimal Debian 12"
else
  cat "$work/install.log"
  fatal "apt-get install ./ostreld $base_version"
fi
inside adduser --quiet alice ostrel
inside chown ostrel:ostrel /srv/reports
inside chmod 0770 /srv/reports
wait_active 10 || fatal "the service is active after the install (it is $(active_state))"
pass "the service is active: READY=1 came (Type=$(inside systemctl show -p Type --value ostreld))"
inside systemctl status --no-pager ostreld >"$work/status.txt" 2>&1 || true
check 'systemctl status shows Status: "Waiting for requests"' grep -q 'Status: "Waiting for requests"' "$work/status.txt"
check "the unit as loaded says KillMode=process and IgnoreSIGPIPE=no" \
  test "$(inside systemctl show -p KillMode -p IgnoreSIGPIPE ostreld | sort | paste -sd' ')" = "IgnoreSIGPIPE=no KillMode=process"

section "2. requests and their outcomes"
send leftover-1
check "a run that leaves a process running: exited 0, exit 0" outcome_is exited 0 0
leftover=$(leftover_id) || leftover=""
check "the leftover runs (pid ${leftover%% *})" test -n "$leftover"
send ok-2
check "ostrelctl upgrade --wait: exited with status 0, exit 0" outcome_is exited 0 0
check "the output was written by the script as root" inside grep -qx "uid=0 name=ok-2" /srv/reports/ok-2.txt
check "the script has SIGPIPE at its default action" inside grep -qx "sigpipe=default" /srv/reports/ok-2.txt
send exit7-3
check "a script's status 7: exit 7" outcome_is exited 7 7
exit7_id=$(field request_id) exit7_stderr_last=$(field stderr_last)
send signal-4
check "a script killed by SIGUSR1: killed by signal 10, exit 138" outcome_is killed 10 138
check 'the line on stderr: "killed by signal 10 (SIGUSR1)"' grep -q "killed by signal 10 (SIGUSR1)" "$work/signal-4.err"
check "the leftover lives" leftover_lives

section "3. the journal of one request"
inside journalctl --no-pager -o cat "OSTREL_REQUEST_ID=$exit7_id" >"$work/request.log" 2>&1 || true
sed 's/^/  | /' "$work/request.log"
check "journalctl OSTREL_REQUEST_ID=$exit7_id: the run's start and end" \
  grep -q "exited with status 7" "$work/request.log"
# Needs: the script's stderr read as inside daemon mode when the daemon's
# stderr is the journal (JOURNAL_STREAM), each line with the run's fields.
check "journalctl OSTREL_REQUEST_ID=$exit7_id: the script's stderr line among them" \
  grep -q "stderr line of exit7-3" "$work/request.log"
# Needs: stderr_last filled under the unit (the same behaviour).
check "the run's stderr_last is the script's last stderr line" \
  test "$exit7_stderr_last" = "stderr line of exit7-3"

section "4. reload"
inside sed -i '1s/.*/2/' /etc/ostreld.conf
if inside systemctl reload ostreld 2>"$work/reload.err"; then
  pass "systemctl reload ostreld"
else
  failed "systemctl reload ostreld: $(cat "$work/reload.err")"
  inside journalctl --no-pager -u ostreld -n 4 -o cat | sed 's/^/  | /'
fi
send ok-5
serial=$(field serial)
# The pause after the run: the "pausing" line after its "ended" one.
pause=$(journal | awk -F'\t' -v s="serial=$serial" '
  $1 == "ended" && $3 == s { ended = $2 }
  $1 == "pausing" && ended != "" && !done { sub(/^until=/, "", $3); print $3 - ended; done = 1 }')
check "after the reload, the pause is 2 s (it was ${pause:-none})" \
  awk -v p="${pause:-0}" 'BEGIN { exit !(p > 1.5 && p < 2.5) }'
inside sed -i '1s/.*/0/' /etc/ostreld.conf
check "a second reload (pause 0 for the rest of the life)" inside systemctl reload ostreld

section "5. stop and restart during a run"
send_bg hold-6
running hold-6 10 || fatal "the script of hold-6 runs"
inside systemctl stop ostreld &
stopper=$!
sleep 1
check "a stop during a run waits for it: the unit is deactivating, the script runs" \
  test "$(active_state)" = deactivating -a -n "$(script_pid hold-6)"
release hold-6
wait "$stopper" && pass "systemctl stop returned once the run ended" || failed "systemctl stop"
await hold-6 20 || fatal "the --wait of hold-6 ended"
check "the run stopped at has its outcome: exited 0, exit 0" outcome_is exited 0 0
check "the service is inactive" test "$(active_state)" = inactive
check "the leftover lives after the stop" leftover_lives
last_serial=$(field serial)
# Needs: a --wait to a daemon that is not running sends nothing, says so,
# and exits 125.
send stopped-x
sed 's/^/  | /' "$work/stopped-x.err"
check "--wait to the stopped daemon exits 125" test "$rc" = 125
check "--wait to the stopped daemon says it is not running and nothing was sent" nothing_sent stopped-x
inside systemctl start ostreld || fatal "systemctl start ostreld"
sleep 0.5
check "the next daemon serves no request that --wait left behind" never_taken stopped-x
next=$(($(max_serial) + 1))
send_bg hold-7
running hold-7 10 || fatal "the script of hold-7 runs"
old_pid=$(main_pid)
inside systemctl restart ostreld &
restarter=$!
sleep 0.5
release hold-7
wait "$restarter" && pass "systemctl restart returned once the run ended" || failed "systemctl restart"
await hold-7 20 || fatal "the --wait of hold-7 ended"
check "the run restarted at has its outcome: exited 0" outcome_is exited 0 0
check "the serials go on across the stop" serial_is hold-7 "$next"
check "a new daemon serves after the restart" wait_active 10 "$old_pid"
check "the leftover lives after the restart" leftover_lives
send ok-8
check "the serials go on across the restart" serial_is ok-8 $((next + 1))

# A stop that passes TimeoutStopSec (2 s in an operator's drop-in here, 30
# min as shipped): SIGKILL goes to the daemon alone.
inside mkdir -p /etc/systemd/system/ostreld.service.d
inside sh -c 'printf "[Service]\nTimeoutStopSec=2s\n" >/etc/systemd/system/ostreld.service.d/stop-timeout.conf'
inside systemctl daemon-reload
send_bg hold-t
running hold-t 10 || fatal "the script of hold-t runs"
hold_pid=$(script_pid hold-t)
inside timeout 30 systemctl stop ostreld 2>/dev/null || true
check "a stop past TimeoutStopSec: the daemon is killed, the script goes on" alive "$hold_pid"
check "the leftover lives after it" leftover_lives
inside rm -r /etc/systemd/system/ostreld.service.d
inside systemctl daemon-reload
inside systemctl reset-failed ostreld
release hold-t
await hold-t 20 || failed "the --wait of hold-t ended"
inside systemctl start ostreld || fatal "systemctl start ostreld after the stop's time-out"

section "6. the daemon killed during a run"
send_bg hold-9
running hold-9 10 || fatal "the script of hold-9 runs"
hold_pid=$(script_pid hold-9)
old_pid=$(main_pid)
inside systemctl kill --signal=SIGKILL --kill-who=main ostreld
await hold-9 10 || failed "the --wait of hold-9 ended when the daemon was killed"
check "the sender learns that its run was interrupted: exit 125" outcome_is interrupted "" 125
next=$(($(max_serial) + 1))
check "Restart=on-failure brings the daemon back (RestartSec=5s)" wait_restarted 15 "$old_pid"
check "the script went on through the daemon's SIGKILL and its restart" alive "$hold_pid"
check "the leftover lives after the crash" leftover_lives
send_bg ok-10
sleep 1
# Needs: a daemon that finds at start-up a run whose script still lives
# serves no request until that script has ended.
check "the new daemon starts no script while the old run's script lives" not_started ok-10
release hold-9
wait_active 20 || fatal "the service is active after the crash"
await ok-10 20 || fatal "the --wait of ok-10 ended"
check "the request sent meanwhile is served: exited 0" outcome_is exited 0 0
inside cat /var/log/ostrel-test/order >"$work/order"
check "never two scripts at once: ok-10 started after hold-9 ended" awk '
  $1 == "end" && $2 == "hold-9" { end = $4 }
  $1 == "start" && $2 == "ok-10" { start = $4 }
  END { exit !(end != "" && start != "" && start >= end) }' "$work/order"
check "the serials go on across the crash" serial_is ok-10 "$next"
check "the killed daemon's run has one end in the journal" \
  test "$(journal | awk -F'\t' -v s="serial=$(serial_of hold-9)" '$1 == "ended" && $3 == s' | wc -l)" = 1
next=$(($(max_serial) + 1))

section "7. package upgrade during a run, by the operator"
send_bg hold-11
running hold-11 10 || fatal "the script of hold-11 runs"
old_pid=$(main_pid)
rm -f "$work/apt.rc"
(
  status=0
  inside env DEBIAN_FRONTEND=noninteractive apt-get install -y /root/ostreld-next.deb >"$work/apt.log" 2>&1 || status=$?
  echo "$status" >"$work/apt.rc"
) &
# The run is held until it is released below: an apt-get that returns
# before that did not wait for it. (Before, it waited for the run's end.)
returned=0 apt_start=$SECONDS
for ((tries = 0; tries < 1200; tries++)); do
  [[ -s $work/apt.rc ]] && returned=1 && break
  sleep 0.05
done
if ((returned)) && [[ $(cat "$work/apt.rc") == 0 ]]; then
  pass "the operator's apt-get install of $next_version returned during the run, in $((SECONDS - apt_start)) s"
else
  failed "the operator's apt-get install of $next_version returned during the run (not within 60 s)"
fi
check "the run goes on meanwhile" test -n "$(script_pid hold-11)"
inside systemctl list-jobs --no-pager >"$work/jobs.txt" 2>&1 || true
sed 's/^/  | /' "$work/jobs.txt"
check "systemctl list-jobs shows the restart queued" grep -q "ostreld.service.*restart" "$work/jobs.txt"
release hold-11
await hold-11 30 || fatal "the --wait of hold-11 ended"
check "the run is not killed by the upgrade: exited 0" outcome_is exited 0 0
for ((tries = 0; tries < 400; tries++)); do
  [[ -s $work/apt.rc ]] && break
  sleep 0.05
done
check "ostreld $next_version is installed" test "$(installed_version)" = "$next_version"
check "the new daemon took over once the run ended" wait_active 10 "$old_pid"
check "it runs the installed binary" runs_installed_binary
check "the leftover lives after the upgrade" leftover_lives
send ok-12
check "the serials go on across the upgrade" serial_is ok-12 $((next + 1))

section "7. package upgrade by the upgrade script itself"
inside env DEBIAN_FRONTEND=noninteractive apt-get install -y --allow-downgrades /root/ostreld-base.deb >"$work/downgrade.log" 2>&1 ||
  fatal "the operator goes back to $base_version (apt-get install --allow-downgrades)"
wait_active 10 || fatal "the service is active after the downgrade"
old_pid=$(main_pid)
next=$(($(max_serial) + 1))
send selfupgrade-13 --timeout 60
if [[ $(field outcome) == no-outcome ]]; then
  inside systemctl list-jobs --no-pager | sed 's/^/  | /' || true
  fatal "the run that upgrades ostreld itself ends (no outcome within 60 s: a deadlock)"
fi
check "the script that upgraded ostreld ended: exited 0, exit 0" outcome_is exited 0 0
check "its apt-get succeeded" inside grep -qx "apt-get status=0" /srv/reports/selfupgrade-13.txt
check "ostreld $next_version is installed" test "$(installed_version)" = "$next_version"
check "the new daemon took over" wait_active 10 "$old_pid"
check "it runs the installed binary" runs_installed_binary
check "the leftover lives after the script's upgrade" leftover_lives
send ok-14
check "the serials go on" serial_is ok-14 $((next + 1))
last_serial=$(field serial)

section "9. reboot"
gather_kill_failures
container_reboot life || fatal "the container reboots"
wait_active 20 || fatal "the service is active after the reboot"
pass "the service is active after the reboot"
check "the leftover is gone with the reboot" test "$(leftover_id)" != "$leftover"
# Needs: the run journal inside persistent state (/var/lib/ostreld).
check "the history is kept across the reboot" test -n "$(serial_of ok-14)"
send ok-15
check "the serials go on across the reboot: $last_serial, then $(field serial)" test "$(field serial)" = $((last_serial + 1))
send_bg hold-16
running hold-16 10 || fatal "the script of hold-16 runs"
gather_kill_failures
not_shown+=("a power cut: the reset keeps what was written and not yet synced, as the host holds the container's page cache, so a journal torn or cut short by a power cut is not shown")
container_reboot life --force || fatal "the container resets"
wait_active 20 || fatal "the service is active after the reset"
pass "the service is active after a reset during a run"
inside ostrelctl status >"$work/status-after-reset.txt" 2>&1 || true
sed 's/^/  | /' "$work/status-after-reset.txt"
# Needs: the run journal inside persistent state, so that the run cut by the
# reset is found and recorded as interrupted.
check "the run cut by the reset is recorded as interrupted" ended_as hold-16 interrupted

section "10. purge"
if inside env DEBIAN_FRONTEND=noninteractive apt-get purge -y ostreld >"$work/purge.log" 2>&1; then
  pass "apt-get purge ostreld"
else
  cat "$work/purge.log"
  failed "apt-get purge ostreld"
fi
check "systemctl no longer knows ostreld.service" \
  test "$(inside systemctl show --property=LoadState --value ostreld)" = not-found
left=$(inside sh -c 'for f in /usr/sbin/ostreld /usr/bin/ostrelctl /lib/systemd/system/ostreld.service /etc/ostreld.conf \
  /etc/sudoers.d/ostreld /etc/logrotate.d/ostreld /var/log/ostrel /etc/systemd/system/multi-user.target.wants/ostreld.service; do
  [ -e "$f" ] || [ -L "$f" ] && echo "$f"; done; true')
check "the purge leaves none of the package's files${left:+ (left: $left)}" test -z "$left"
check "sudo's rules still parse" inside visudo -c -q

gather_kill_failures
container_stop life
finish
