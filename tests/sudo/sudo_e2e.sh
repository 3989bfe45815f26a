#!/bin/bash
# The packaged sudo rule with the real /usr/bin/sudo:
#  - /etc/sudoers.d holds only the rule, naming the test's upgrade script;
#  - the daemon runs as the unprivileged user ostrel and, on a request sent
#    with ostrelctl, really runs the script as root, its output in the file;
#  - the same user can run nothing else through sudo.
#
#   sudo_e2e.sh DAEMON CLIENT RULE_FILE FIXTURE_DIR
#
# DAEMON is built with its key file and script in FIXTURE_DIR and sudo at
# /usr/bin/sudo. Needs root (for the namespaces, the user switch and sudo's
# own checks); exits 77, "skipped", without it.
set -euo pipefail

# shellcheck source=../support/shell_test.sh
source "$(dirname "${BASH_SOURCE[0]}")/../support/shell_test.sh"

if [[ ${1:-} != --inside ]]; then
  [[ $# -eq 4 ]] || {
    echo "usage: $0 DAEMON CLIENT RULE_FILE FIXTURE_DIR" >&2
    exit 2
  }
  [[ $(id -u) -eq 0 ]] || skip "needs root"
  [[ -x /usr/bin/sudo && -u /usr/bin/sudo ]] || skip "/usr/bin/sudo is not installed set-user-ID"
  for tool in unshare setpriv visudo getent; do
    command -v "$tool" >/dev/null || skip "$tool is missing"
  done
  fixture_dir=$4
  made_dir=0
  if [[ ! -e $fixture_dir ]]; then
    mkdir -m 0755 "$fixture_dir"
    made_dir=1
  fi
  # The mount point must be root's, or someone else decides what is mounted on.
  [[ -d $fixture_dir && ! -L $fixture_dir && $(stat -c %u "$fixture_dir") -eq 0 ]] ||
    fail "$fixture_dir is not a directory of root's"
  # Own mount, IPC and pid namespaces: the host's sudoers, queues and
  # processes stay untouched, and everything started here ends with it.
  status=0
  unshare --mount --propagation private --ipc --pid --fork --mount-proc \
    bash "$0" --inside "$@" || status=$?
  if ((made_dir)); then
    rmdir "$fixture_dir" 2>/dev/null || true
  fi
  exit "$status"
fi

shift
daemon=$(readlink -f "$1") client=$(readlink -f "$2") rule=$(readlink -f "$3") dir=$4
user=ostrel

mount -t tmpfs -o mode=0755 ostrel-sudo-e2e "$dir"
# ctest starts this in the build tree, which the user may not be able to
# enter (a checkout under a 0700 home directory): everything the user runs
# starts from the fixture directory instead.
cd "$dir"
mount -t tmpfs -o mode=0755 ostrel-sudo-e2e-sudoers /etc/sudoers.d
install -m 0440 "$rule" /etc/sudoers.d/ostreld
visudo -c -q || fail "visudo rejects the sudoers set-up"

# The user the rule names; made for this namespace alone when the host has none.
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
  cp -p /etc/passwd "$dir/passwd"
  cp -p /etc/group "$dir/group"
  cp -p /etc/shadow "$dir/shadow"
  echo "$user:x:$free_id:$free_id:ostrel test:/nonexistent:/usr/sbin/nologin" >>"$dir/passwd"
  getent group "$user" >/dev/null || echo "$user:x:$free_id:" >>"$dir/group"
  echo "$user:*:$(($(date +%s) / 86400)):0:99999:7:::" >>"$dir/shadow"
  for file in passwd group shadow; do
    mount --bind "$dir/$file" "/etc/$file"
  done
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
mkdir -m 0755 "$dir/out"
chown "$user:$user" "$dir/out"

daemon_pid=""
stop_daemon() {
  if [[ -n $daemon_pid ]] && kill -0 "$daemon_pid" 2>/dev/null; then
    kill -KILL "$daemon_pid" 2>/dev/null || true
  fi
}
trap stop_daemon EXIT

(cd "$dir" && exec setpriv --reuid="$user" --regid="$user" --clear-groups -- \
  "$dir/ostreld" >"$dir/daemon.out" 2>&1) &
daemon_pid=$!

key_options=(--key-file "$dir/ostrelkey.json")
for _ in $(seq 200); do
  if as_user "$dir/ostrelctl" "${key_options[@]}" status >/dev/null 2>&1; then
    break
  fi
  kill -0 "$daemon_pid" 2>/dev/null || fail "the daemon ended: $(cat "$dir/daemon.out")"
  sleep 0.1
done
status_text=$(as_user "$dir/ostrelctl" "${key_options[@]}" status) ||
  fail "no request queue: $(cat "$dir/daemon.out")"
grep -q "^mode:         0660$" <<<"$status_text" || fail "queue mode: $status_text"
grep -q "^owner:        $user:" <<<"$status_text" || fail "queue owner: $status_text"

# A relative path, as an operator would type it, from the output directory.
(cd "$dir/out" && as_user "$dir/ostrelctl" "${key_options[@]}" upgrade result) ||
  fail "ostrelctl upgrade failed"

expected=$'uid 0\nreal uid 0\narguments 0'
content=""
for _ in $(seq 200); do
  if [[ -f $dir/out/result ]]; then
    content=$(cat "$dir/out/result")
    [[ $content == "$expected" ]] && break
  fi
  kill -0 "$daemon_pid" 2>/dev/null || fail "the daemon ended: $(cat "$dir/daemon.out")"
  sleep 0.1
done
[[ $content == "$expected" ]] || fail "output file holds '$content', expected '$expected'; daemon: $(cat "$dir/daemon.out")"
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

kill -INT "$daemon_pid"
daemon_status=0
wait "$daemon_pid" || daemon_status=$?
daemon_pid=""
[[ $daemon_status -eq 0 ]] || fail "daemon exit status $daemon_status: $(cat "$dir/daemon.out")"
grep -qF "Tesing...... Type:1      $dir/out/result" "$dir/daemon.out" ||
  fail "the daemon did not show the request: $(cat "$dir/daemon.out")"

echo "sudo end-to-end: passed"
