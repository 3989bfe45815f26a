#!/bin/bash
# The playbooks against a real fleet: booted Debian 12 containers with
# systemd and sshd, each in a network namespace of its own, joined by veth
# pairs to a bridge in the controller's namespace, where ansible-playbook
# runs. Ansible reaches them as an operator would: its default ssh
# connection, user ops with a key made for this test, sudo for become, and
# the hosts' keys in a known_hosts file. No traffic leaves the namespaces
# this test makes.
#
#   h1  its script succeeds
#   h2  its script exits 1 (and says why on stderr)
#   h3  its script exits 2
#   h4  its script exits 125
#   h5  its script hangs; script_timeout = 2 ends it
#   h6  its daemon is stopped
#   h7  down: an address that no host has
#
# site.yml: --check on the fresh hosts foretells and fails nowhere; the first
# run installs the built .deb with apt, admits the sender, writes the
# configuration and starts the service and the metrics timer; a second run
# changes nothing. upgrade.yml: --check sends nothing and says so for every
# host; a canary, then batches of 2 with no failure
# allowed stop after h2 and h3; then a canary and one batch of all the rest,
# any share allowed. Each host's line, the PLAY RECAP, the recap table and
# its JSON file, what each host's daemon served, and the fetched output
# files are checked. status.yml: one line per host and a JSON file,
# changing nothing. Last, each host's metrics file, read by a user outside
# group ostrel and parsed by prometheus_client, against the runs served.
#
#   fleet_test.sh        (OSTREL_DEB=PATH.deb: that package; without it,
#                         packaging/build-package.sh builds one first)
#
# Exits 77, "skipped", only where this machine can't boot a container.
set -euo pipefail

here=$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")
top=$(readlink -f "$here/../..")
playbooks=$top/deploy/ansible
# shellcheck source=../support/shell_test.sh
source "$here/../support/shell_test.sh"
# shellcheck source=../support/debian_root.sh
source "$here/../support/debian_root.sh"

debian_root_probe || skip "$debian_root_probe_reason"
for tool in ansible-playbook ssh ssh-keygen ip /usr/bin/python3; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/install-deps.sh test installs it)"
done
started=$SECONDS

work=$(temp_dir fleet)
chmod 0755 "$work"
net_prefix="ostrel-fleet-$$"
namespaces=()
clean_up() {
  local status=$? namespace
  container_cleanup_all
  for namespace in "${namespaces[@]}"; do
    ip netns delete "$namespace" 2>/dev/null || true
  done
  rm -rf "$work"
  exit "$status"
}
trap clean_up EXIT

# ---- the package
deb=${OSTREL_DEB:-}
if [[ -z $deb ]]; then
  bash "$top/packaging/build-package.sh" "$work/deb" >"$work/deb.log" 2>&1 ||
    fail "packaging/build-package.sh: $(tail -20 "$work/deb.log")"
  deb=$(ls "$work"/deb/ostreld_*.deb)
fi
deb=$(readlink -f "$deb")
[[ -f $deb ]] || fail "no package $deb"
deb_version=$(dpkg-deb -f "$deb" Version)

debian_root_ensure openssh-server python3 python3-apt || fail "no Debian root"

# ---- the network: a bridge in the controller's namespace, a veth to each host
ctl="$net_prefix-ctl"
ip netns add "$ctl"
namespaces+=("$ctl")
ip -n "$ctl" link set lo up
ip -n "$ctl" link add fleet0 type bridge
ip -n "$ctl" addr add 10.231.0.1/24 dev fleet0
ip -n "$ctl" link set fleet0 up

ssh-keygen -q -t ed25519 -N '' -C ostrel-fleet-test -f "$work/id_ed25519"
: >"$work/known_hosts"

hosts=(h1 h2 h3 h4 h5 h6)
declare -A address=() script=()
script[h1]='echo "upgraded h1"'
script[h2]=$'echo "partial h2"\necho "h2 broke" >&2\nexit 1'
script[h3]=$'echo "partial h3"\nexit 2'
script[h4]=$'echo "partial h4"\nexit 125'
script[h5]=$'echo "starting h5"\nexec sleep 60'
script[h6]='echo "never run"'

# host_shell NAME SCRIPT: runs SCRIPT with sh as root in the host.
host_shell() {
  container_run "$1" sh -ec "$2"
}

index=0
for name in "${hosts[@]}"; do
  index=$((index + 1))
  address[$name]="10.231.0.$((10 + index))"
  namespace="$net_prefix-$name"
  ip netns add "$namespace"
  namespaces+=("$namespace")
  ip link add name "port$index" netns "$ctl" type veth peer name eth0 netns "$namespace"
  ip -n "$ctl" link set "port$index" master fleet0 up
  ip -n "$namespace" link set lo up
  ip -n "$namespace" addr add "${address[$name]}/24" dev eth0
  ip -n "$namespace" link set eth0 up
  container_boot "$name" "$DEBIAN_ROOT" "--network-namespace-path=/run/netns/$namespace" ||
    fail "host $name did not boot"

  # What the host has before the role: an operator's account, the sender,
  # the application's key file and upgrade script, a host key of its own,
  # and node_exporter's textfile directory.
  host_shell "$name" '
    useradd --create-home --shell /bin/bash ops
    useradd --create-home --shell /bin/bash deploy
    install -d -m 0700 -o ops -g ops /home/ops/.ssh
    echo "ops ALL=(ALL) NOPASSWD: ALL" >/etc/sudoers.d/ops
    chmod 0440 /etc/sudoers.d/ops
    install -d /vemo/etc/ostrel /vemo/apps/ostrel/sbin /var/lib/prometheus/node-exporter
    : >/vemo/etc/ostrel/ostrelkey.json
    rm -f /etc/ssh/ssh_host_*
    ssh-keygen -q -A >/dev/null
    systemctl restart ssh'
  container_copy_in "$name" "$work/id_ed25519.pub" /home/ops/.ssh/authorized_keys 0600
  container_run "$name" chown ops:ops /home/ops/.ssh/authorized_keys
  printf '#!/bin/sh\n%s\n' "${script[$name]}" >"$work/script-$name"
  container_copy_in "$name" "$work/script-$name" /vemo/apps/ostrel/sbin/upgradeapache2.sh 0755
  echo "${address[$name]} $(container_run "$name" cut -d' ' -f1,2 /etc/ssh/ssh_host_ed25519_key.pub)" \
    >>"$work/known_hosts"
done

# The inventory an operator would write: the hosts, how to reach them, and
# the role's settings; h5's scripts may run 2 seconds.
{
  echo "ostreld:"
  echo "  hosts:"
  for name in "${hosts[@]}"; do
    echo "    $name:"
    echo "      ansible_host: ${address[$name]}"
  done
  echo "    # down for good"
  echo "    h7:"
  echo "      ansible_host: 10.232.0.7"
  echo "  vars:"
  echo "    ansible_user: ops"
  echo "    ansible_ssh_private_key_file: $work/id_ed25519"
  echo "    ansible_ssh_common_args: -o UserKnownHostsFile=$work/known_hosts -o StrictHostKeyChecking=yes"
  echo "    ansible_python_interpreter: /usr/bin/python3"
  echo "    ostreld_deb: $deb"
  echo "    ostreld_senders: [deploy]"
  echo "    ostreld_pause: 0"
} >"$work/inventory.yml"
mkdir -p "$work/host_vars"
printf 'ostreld_script_timeout: 2\nostreld_script_kill_grace: 1\n' >"$work/host_vars/h5.yml"

# shellcheck source=playbook_run.sh
source "$here/playbook_run.sh"
# The hosts' temporary files are their own business; the controller's ssh
# sockets go with this test.
unset ANSIBLE_REMOTE_TEMP
export ANSIBLE_SSH_CONTROL_PATH_DIR="$work/ssh" ANSIBLE_FORKS=10
playbook_runner=(ip netns exec "$ctl")

ssh_answers() {
  ip netns exec "$ctl" ssh -o BatchMode=yes -o UserKnownHostsFile="$work/known_hosts" -i "$work/id_ed25519" \
    "ops@$1" true 2>/dev/null
}
for name in "${hosts[@]}"; do
  wait_until "ssh on $name (${address[$name]})" ssh_answers "${address[$name]}"
done

# recap RUN HOST: the host's PLAY RECAP counters, e.g. "ok=5 changed=2 ... failed=1 ...".
recap() {
  grep -E "^$2 +: ok=" "$work/$1.out" | sed -E "s/^$2 +: //; s/ +/ /g"
}
counter() {
  [[ $(recap "$1" "$2") =~ $3=([0-9]+) ]] && echo "${BASH_REMATCH[1]}"
}
fresh=(--limit 'all:!h7')

# ---- site.yml
run_playbook check "$playbooks/site.yml" --check "${fresh[@]}"
[[ $(run_status check) -eq 0 ]] || fail "site.yml --check: status $(run_status check); $(output_of check)"
for name in "${hosts[@]}"; do
  (($(counter check "$name" failed) == 0 && $(counter check "$name" changed) > 0)) ||
    fail "site.yml --check on $name: $(recap check "$name"); $(output_of check)"
  grep -A1 -F "ok: [$name] => {" "$work/check.out" |
    grep -qF "\"msg\": \"check mode: $(basename "$deb") would be copied to the host and installed\"" ||
    fail "site.yml --check on $name does not foretell the package; $(output_of check)"
  ! container_run "$name" dpkg-query -W ostreld >/dev/null 2>&1 || fail "site.yml --check installed on $name"
done

run_playbook first "$playbooks/site.yml" "${fresh[@]}"
[[ $(run_status first) -eq 0 ]] || fail "site.yml: status $(run_status first); $(output_of first)"
for name in "${hosts[@]}"; do
  (($(counter first "$name" failed) == 0 && $(counter first "$name" changed) > 0)) ||
    fail "site.yml on $name: $(recap first "$name"); $(output_of first)"
  # shellcheck disable=SC2016 # dpkg-query's own fields
  installed=$(container_run "$name" dpkg-query -W -f='${Status} ${Version}' ostreld)
  [[ $installed == "install ok installed $deb_version" ]] || fail "site.yml on $name: the package is '$installed'"
  container_run "$name" id -nG deploy | grep -qw ostrel || fail "site.yml on $name: deploy is not in group ostrel"
  for unit in ostreld.service ostreld-metrics.timer; do
    [[ $(container_run "$name" systemctl is-active "$unit") == active ]] ||
      fail "site.yml on $name: $unit is not active: $(container_run "$name" systemctl status "$unit")"
  done
done
[[ $(container_run h5 sed -n 2,3p /etc/ostreld.conf) == $'script_timeout = 2\nscript_kill_grace = 1' ]] ||
  fail "site.yml on h5: /etc/ostreld.conf holds $(container_run h5 cat /etc/ostreld.conf)"

run_playbook second "$playbooks/site.yml" "${fresh[@]}"
[[ $(run_status second) -eq 0 ]] || fail "site.yml again: status $(run_status second); $(output_of second)"
for name in "${hosts[@]}"; do
  (($(counter second "$name" changed) == 0 && $(counter second "$name" failed) == 0)) ||
    fail "site.yml again changed $name: $(recap second "$name"); $(output_of second)"
done

container_run h6 systemctl stop ostreld

# ---- upgrade.yml
# line RUN HOST: the host's summary line.
line() {
  grep -E "^ *\"msg\": \"$2: " "$work/$1.out" | sed -E 's/^ *"msg": "//; s/"$//' || true
}
# table RUN HOST: the host's row of the recap table, blanks squeezed.
table() {
  sed -n '/^OSTRELD RECAP/,$p' "$work/$1.out" | grep -E "^$2 " | sed -E 's/ +/ /g' || true
}
# json_host RUN HOST: "STATE|MEANING|BATCH" from the run's recap file: by
# default beside the fetched files, or where ostreld_recap_file says.
declare -A recap_file=()
json_host() {
  /usr/bin/python3 -c '
import json, sys
report = json.load(open(sys.argv[1]))
assert report["run"] == sys.argv[3], report["run"]
entry = [h for h in report["hosts"] if h["host"] == sys.argv[2]][0]
print("%s|%s|%s" % (entry["state"], entry["meaning"], entry["batch"]))' \
    "${recap_file[$1]:-$work/$1-fetched/$1-recap.json}" "$2" "$1"
}
served() {
  container_run "$1" ostrelctl status --json | /usr/bin/python3 -c 'import json, sys; print(len(json.load(sys.stdin)["runs"]))'
}
# The details of a served run: "(run S; D s; ostrelctl exit status N)".
run_of() {
  echo "\(run [0-9]+; [0-9]+\.[0-9]{3} s; ostrelctl exit status $1\)$"
}

# check_upgrade RUN HOST STATE MEANING LINE_PATTERN [FETCHED_TEXT]: the
# host's line, its row in the recap table and in the JSON file, whether it
# changed and failed in PLAY RECAP, and what was fetched from it.
check_upgrade() {
  local run=$1 name=$2 state=$3 meaning=$4 pattern=$5 text
  text=$(line "$run" "$name")
  if [[ $state == "not attempted" ]]; then
    [[ -z $text ]] || fail "$run: $name has a line though never tried: $text; $(output_of "$run")"
    ! grep -qE "^$name +: ok=" "$work/$run.out" || fail "$run: $name was reached; $(output_of "$run")"
  else
    [[ $text =~ $pattern ]] || fail "$run: $name's line is '$text', expected /$pattern/; $(output_of "$run")"
  fi
  [[ $(table "$run" "$name") == "$name $state $meaning" ]] ||
    fail "$run: $name's recap row is '$(table "$run" "$name")', expected '$name $state $meaning'; $(output_of "$run")"
  [[ $(json_host "$run" "$name") == "$state|$meaning|"* ]] ||
    fail "$run: $name in the recap file: $(json_host "$run" "$name")"
  case $state in
    succeeded) (($(counter "$run" "$name" failed) == 0 && $(counter "$run" "$name" changed) > 0)) ;;
    failed) (($(counter "$run" "$name" failed) > 0)) ;;
    unreachable) (($(counter "$run" "$name" unreachable) > 0)) ;;
    *) true ;;
  esac || fail "$run: $name in PLAY RECAP: $(recap "$run" "$name"); $(output_of "$run")"
  if [[ $# -eq 6 ]]; then
    [[ $(cat "$work/$run-fetched/$name/$run.txt" 2>&1) == "$6" ]] ||
      fail "$run: fetched from $name: $(ls -R "$work/$run-fetched" 2>&1)"
  else
    [[ ! -e $work/$run-fetched/$name ]] || fail "$run: something was fetched from $name"
  fi
}

# Check mode: no request anywhere, and every host says so.
run_playbook upcheck "$playbooks/upgrade.yml" --check -e ostreld_upgrade_name=upcheck \
  -e "ostreld_fetch_dir=$work/upcheck-fetched" -e ostreld_serial=6
[[ $(run_status upcheck) -eq 0 ]] || fail "upgrade.yml --check: status $(run_status upcheck); $(output_of upcheck)"
for name in "${hosts[@]}" h7; do
  grep -A1 -F "ok: [$name] => {" "$work/upcheck.out" |
    grep -qF "\"msg\": \"check mode: no request sent; $name would be asked to run its upgrade script into /srv/upgrade-reports/upcheck.txt\"" ||
    fail "upgrade.yml --check: $name does not say that no request was sent; $(output_of upcheck)"
  [[ $(table upcheck "$name") == "$name not attempted check mode: no request sent" ]] ||
    fail "upgrade.yml --check: $name's recap row: $(table upcheck "$name"); $(output_of upcheck)"
done
for name in "${hosts[@]}"; do
  [[ $(served "$name") -eq 0 ]] || fail "upgrade.yml --check: $name served a run"
done

# Run 1: the canary h1, then h2 and h3, where a failure stops the play.
run_playbook run1 "$playbooks/upgrade.yml" -e ostreld_upgrade_name=run1 -e "ostreld_fetch_dir=$work/run1-fetched" \
  -e ostreld_serial=2 -e ostreld_upgrade_timeout=60
[[ $(run_status run1) -eq 2 ]] || fail "run1: status $(run_status run1), expected 2; $(output_of run1)"
check_upgrade run1 h1 succeeded succeeded "^h1: succeeded $(run_of 0)" "upgraded h1"
check_upgrade run1 h2 failed "script exited 1" "^h2: script exited 1 \(run [0-9]+; [0-9.]+ s; last stderr line: h2 broke; ostrelctl exit status 1\)$|^h2: script exited 1 $(run_of 1)" "partial h2"
check_upgrade run1 h3 failed "script exited 2" "^h3: script exited 2 $(run_of 2)" "partial h3"
for name in h4 h5 h6 h7; do
  check_upgrade run1 "$name" "not attempted" "the play stopped before this host's batch" ''
done
grep -qE '^succeeded 1, failed 2, not attempted 4, unreachable 0$' "$work/run1.out" ||
  fail "run1: the recap's counts; $(output_of run1)"
for name in h4 h5; do
  [[ $(served "$name") -eq 0 ]] || fail "run1: $name served a run"
done

# Run 2: the canary, then all the others at once; any share may fail; the
# recap file where the operator says.
recap_file[run2]=$work/recaps/second.json
run_playbook run2 "$playbooks/upgrade.yml" -e ostreld_upgrade_name=run2 -e "ostreld_fetch_dir=$work/run2-fetched" \
  -e ostreld_serial=6 -e ostreld_max_fail_percentage=100 -e ostreld_upgrade_timeout=60 \
  -e "ostreld_recap_file=${recap_file[run2]}"
[[ $(run_status run2) -eq 4 || $(run_status run2) -eq 2 ]] ||
  fail "run2: status $(run_status run2), expected 2 or 4 (failed and unreachable hosts); $(output_of run2)"
grep -q Traceback "$work/run2.out" && fail "run2: a Python traceback; $(output_of run2)"
check_upgrade run2 h1 succeeded succeeded "^h1: succeeded $(run_of 0)" "upgraded h1"
check_upgrade run2 h2 failed "script exited 1" "^h2: script exited 1 " "partial h2"
check_upgrade run2 h3 failed "script exited 2" "^h3: script exited 2 $(run_of 2)" "partial h3"
check_upgrade run2 h4 failed "script exited 125" "^h4: script exited 125 $(run_of 125)" "partial h4"
check_upgrade run2 h5 failed "script timed out" "^h5: script timed out $(run_of 124)" "starting h5"
# Sent to a stopped daemon, the request is either not sent at all or left
# without an outcome, as the daemon's wait has it: never a served run.
h6_meaning=$(table run2 h6 | sed -E 's/^h6 failed //')
[[ $h6_meaning == "request not sent" || $h6_meaning == "no outcome" ]] ||
  fail "run2: h6's recap row: $(table run2 h6); $(output_of run2)"
check_upgrade run2 h6 failed "$h6_meaning" "^h6: $h6_meaning \(.*ostrelctl exit status 125\)$"
check_upgrade run2 h7 unreachable unreachable ''
grep -qE '^succeeded 1, failed 5, not attempted 0, unreachable 1$' "$work/run2.out" ||
  fail "run2: the recap's counts; $(output_of run2)"
[[ $(served h6) -eq 0 ]] || fail "run2: h6's stopped daemon served a run"

# ---- status.yml: one line per host, and the file; nothing changes
run_playbook status "$playbooks/status.yml" -e "ostreld_status_file=$work/status.json"
[[ $(run_status status) -eq 0 ]] || fail "status.yml: status $(run_status status); $(output_of status)"
status_row() {
  grep -E "^ *\"$1 " "$work/status.out" | sed -E 's/^ *"//; s/",?$//; s/ +/ /g'
}
declare -A expected_row=(
  [h1]='h1 waiting 2 exited 0' [h2]='h2 waiting 2 exited 1' [h3]='h3 waiting 2 exited 2'
  [h4]='h4 waiting 1 exited 125' [h5]='h5 waiting 1 timed-out'
)
for name in "${!expected_row[@]}"; do
  [[ $(status_row "$name") =~ ^${expected_row[$name]}\ [0-9]{4}-[0-9]{2}-[0-9]{2}\ [0-9:]{8}\ 0$ ]] ||
    fail "status.yml: $name's row is '$(status_row "$name")', expected '${expected_row[$name]} TIME 0'; $(output_of status)"
done
[[ $(status_row h6) =~ ^h6\ stopped\ -\ none\ -\ [0-9]+$ ]] || fail "status.yml: h6's row: $(status_row h6)"
[[ $(status_row h7) == "h7 unreachable "* ]] || fail "status.yml: h7's row: $(status_row h7)"
for name in "${hosts[@]}"; do
  (($(counter status "$name" changed) == 0)) || fail "status.yml changed $name: $(recap status "$name")"
done
/usr/bin/python3 -c '
import json, sys
rows = {row["host"]: row for row in json.load(open(sys.argv[1]))}
assert sorted(rows) == ["h%d" % n for n in range(1, 8)], rows
assert rows["h1"]["report"]["daemon"]["condition"] == "waiting", rows["h1"]
assert rows["h5"]["report"]["runs"][0]["outcome"] == "timed-out", rows["h5"]
assert rows["h6"]["report"]["daemon"]["condition"] == "stopped", rows["h6"]
assert rows["h7"]["report"] is None and not rows["h7"]["reachable"], rows["h7"]
' "$work/status.json" || fail "status.yml: the file: $(cat "$work/status.json")"

# ---- the metrics files, as the monitoring user (nobody, not in group ostrel)
declare -A expected_metrics=(
  [h1]='exited=2 succeeded=2 status=0' [h2]='exited=2 succeeded=0 status=1'
  [h3]='exited=2 succeeded=0 status=2' [h4]='exited=1 succeeded=0 status=125'
  [h5]='timed-out=1 succeeded=0 status=124'
)
for name in "${!expected_metrics[@]}"; do
  figures=""
  # The timer writes the file every 15 s.
  deadline=$((SECONDS + wait_limit_seconds))
  while ((SECONDS < deadline)); do
    container_run_as "$name" nobody cat /var/lib/prometheus/node-exporter/ostreld.prom >"$work/$name.prom" 2>&1 || true
    figures=$(/usr/bin/python3 - "$work/$name.prom" <<'EOF' 2>&1 || true
import sys
from prometheus_client.parser import text_string_to_metric_families
samples = {}
for family in text_string_to_metric_families(open(sys.argv[1]).read()):
    for sample in family.samples:
        samples[(sample.name, sample.labels.get("outcome"))] = sample.value
parts = ["%s=%d" % (outcome, value) for (name, outcome), value in sorted(samples.items())
         if name == "ostreld_runs_total" and value]
parts.append("succeeded=%d" % samples[("ostreld_runs_succeeded_total", None)])
parts.append("status=%d" % samples[("ostreld_last_run_exit_status", None)])
print(" ".join(parts))
EOF
    )
    [[ $figures == "${expected_metrics[$name]}" ]] && break
    sleep 0.1
  done
  [[ $figures == "${expected_metrics[$name]}" ]] ||
    fail "metrics of $name: '$figures', expected '${expected_metrics[$name]}': $(cat "$work/$name.prom")"
  [[ $(container_run "$name" stat -c '%U %a' /var/lib/prometheus/node-exporter/ostreld.prom) == "root 644" ]] ||
    fail "metrics of $name: $(container_run "$name" stat -c '%U %a' /var/lib/prometheus/node-exporter/ostreld.prom)"
done

echo "fleet: passed in $((SECONDS - started)) s (7 hosts, 6 booted: site.yml check, install, no change; upgrade.yml check and two rolling upgrades; status; metrics)"
