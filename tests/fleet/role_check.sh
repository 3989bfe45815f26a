#!/bin/bash
# Runs the Ansible role ostreld for real on this host (connection local), as
# packaging/check-packaging.sh does with the package it has just built:
#  - a run in check mode on the host without the package says what it would
#    do, does not fail, and changes nothing;
#  - the first run installs the package, admits a sender to group ostrel,
#    makes the output directory and writes /etc/ostreld.conf from variables;
#  - a second run with the same variables changes nothing;
#  - a configuration the daemon's check rejects is not written.
# Where systemd does not run, the role leaves the service alone and says so;
# this check shows that line.
#
#   role_check.sh PACKAGE.deb
#
# Needs root and ansible-playbook (exits 77, "skipped", without them), and a
# host without the package, which it leaves installed for its caller to purge.
# It removes the sender user and the output directory it made.
set -euo pipefail
# shellcheck source=../support/shell_test.sh
source "$(dirname "${BASH_SOURCE[0]}")/../support/shell_test.sh"

[[ $# -eq 1 ]] || {
  echo "usage: $0 PACKAGE.deb" >&2
  exit 2
}
deb=$(readlink -f "$1")
playbooks=$(readlink -f "$(dirname "${BASH_SOURCE[0]}")/../../deploy/ansible")
[[ $(id -u) -eq 0 ]] || skip "the role changes the host and needs root"
command -v ansible-playbook >/dev/null || skip "ansible-playbook is missing"
[[ -f $deb ]] || fail "no package $deb"
! dpkg-query -W ostreld >/dev/null 2>&1 || fail "ostreld is already installed on this host"

sender=ostrel-role-sender
work=$(temp_dir role-check)
report_dir=$work/reports
made_sender=0
clean_up() {
  if ((made_sender)); then
    userdel "$sender" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap clean_up EXIT
if ! getent passwd "$sender" >/dev/null; then
  useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin "$sender"
  made_sender=1
fi

printf 'ostreld:\n  hosts:\n    localhost:\n      ansible_connection: local\n      ansible_python_interpreter: %s\n' \
  "$(command -v python3)" >"$work/inventory.yml"
# shellcheck source=playbook_run.sh
source "$(dirname "${BASH_SOURCE[0]}")/playbook_run.sh"

# run_role RUN EXTRA_VARS...: site.yml with this check's package, sender and
# output directory.
run_role() {
  local run=$1
  shift
  run_playbook "$run" "$playbooks/site.yml" \
    -e "ostreld_deb=$deb" -e "ostreld_deb_remote_dir=$work/deb" -e "ostreld_report_dir=$report_dir" \
    -e "{\"ostreld_senders\": [\"$sender\"]}" "$@"
}
# The PLAY RECAP counters of localhost, e.g. "ok=14 changed=7 ... failed=0".
recap() {
  grep -E '^localhost +: ok=' "$work/$1.out" | sed -E 's/^localhost +: //; s/ +/ /g'
}

settings=(-e ostreld_pause=3 -e ostreld_script_timeout=600 -e ostreld_script_kill_grace=10)
conf_before=$(cat /etc/ostreld.conf 2>&1 || true)
had_group=no
getent group ostrel >/dev/null && had_group=yes
run_role check --check "${settings[@]}"
[[ $(run_status check) -eq 0 && $(recap check) == *" failed=0 "* ]] ||
  fail "check mode on a fresh host: status $(run_status check), $(recap check); $(output_of check)"
[[ $(recap check) =~ changed=([0-9]+) && ${BASH_REMATCH[1]} -gt 0 ]] ||
  fail "check mode on a fresh host foresees no change: $(recap check); $(output_of check)"
foretold=("check mode: $(basename "$deb") would be copied to the host and installed")
# A host that had the package once keeps its group and user.
if [[ $had_group == no ]]; then
  foretold+=("check mode: group and user ostrel do not exist yet; the senders would join group ostrel, $report_dir would be made")
fi
for said in "${foretold[@]}"; do
  grep -qF "\"msg\": \"$said" "$work/check.out" || fail "check mode does not say: $said; $(output_of check)"
done
! dpkg-query -W ostreld >/dev/null 2>&1 || fail "check mode installed the package"
[[ ! -e $work/deb && ! -e $report_dir && $(cat /etc/ostreld.conf 2>&1 || true) == "$conf_before" ]] ||
  fail "check mode changed the host: $(ls -la "$work"; cat /etc/ostreld.conf 2>&1)"

run_role first "${settings[@]}"
[[ $(run_status first) -eq 0 ]] || fail "first run: status $(run_status first); $(output_of first)"
[[ $(recap first) =~ changed=([0-9]+) && ${BASH_REMATCH[1]} -gt 0 && $(recap first) == *" failed=0 "* ]] ||
  fail "first run: $(recap first); $(output_of first)"
[[ $(dpkg-query -W -f='${Status} ${Version}' ostreld) == "install ok installed $(dpkg-deb -f "$deb" Version)" ]] ||
  fail "first run: the package is not installed: $(dpkg-query -W ostreld 2>&1)"
id -nG "$sender" | tr ' ' '\n' | grep -qx ostrel || fail "first run: $sender is not in group ostrel: $(id "$sender")"
[[ $(stat -c '%U:%G %a' "$report_dir") == "ostrel:ostrel 2770" ]] ||
  fail "first run: $report_dir is $(stat -c '%U:%G %a' "$report_dir")"
[[ $(head -3 /etc/ostreld.conf) == $'3\nscript_timeout = 600\nscript_kill_grace = 10' ]] ||
  fail "first run: /etc/ostreld.conf holds: $(cat /etc/ostreld.conf)"
[[ $(stat -c '%U:%G %a' /etc/ostreld.conf) == "root:root 644" ]] ||
  fail "first run: /etc/ostreld.conf is $(stat -c '%U:%G %a' /etc/ostreld.conf)"
/usr/sbin/ostreld -t /etc/ostreld.conf || fail "first run: ostreld -t rejects the file it validated"
if [[ -d /run/systemd/system ]]; then
  [[ $(systemctl is-enabled ostreld) == enabled ]] || fail "first run: the service is not enabled"
else
  grep -q '"msg": "skipped: systemd does not run on this host; the service is neither enabled nor started"' \
    "$work/first.out" || fail "first run: the skipped service is not said; $(output_of first)"
  grep -h '"msg": "skipped: ' "$work/first.out" | sed -E 's/^ *"msg": "//; s/"$//'
fi

run_role second "${settings[@]}"
[[ $(run_status second) -eq 0 && $(recap second) == *" changed=0 "*" failed=0 "* ]] ||
  fail "second run is not idempotent: status $(run_status second), $(recap second); $(output_of second)"

# 2147483648 is a whole number, but no pause the daemon takes: the
# template's validation stops it, and the file stays as it was.
before=$(cat /etc/ostreld.conf)
run_role rejected -e ostreld_pause=2147483648 -e ostreld_script_timeout=600 -e ostreld_script_kill_grace=10
[[ $(run_status rejected) -ne 0 ]] || fail "a pause of 2147483648 was accepted; $(output_of rejected)"
grep -q 'failed to validate' "$work/rejected.out" || fail "the rejection is not the validation's; $(output_of rejected)"
[[ $(cat /etc/ostreld.conf) == "$before" ]] || fail "a rejected configuration was written: $(cat /etc/ostreld.conf)"

echo "Ansible role: passed (check mode $(recap check | grep -oE 'changed=[0-9]+') foreseen, first run $(recap first | grep -oE 'changed=[0-9]+'), second run changed=0)"
