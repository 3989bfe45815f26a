#!/bin/bash
# Checks everything an operator installs, as CI runs it (as root):
#   1. the manual pages lint clean (mandoc, groff);
#   2. "cmake --install" puts every file in place, with the right modes, and
#      both programs load only libc, the C++ runtime and libm (ldd);
#   3. the sudo rule passes visudo; the unit runs the daemon as a notify
#      service and passes systemd-analyze verify;
#   4. the Debian package builds into a new private directory, lintian
#      finds no error or warning, it holds the completions, the
#      documentation and the licence, its programs load the same libraries
#      as above, it depends on no library of systemd, and its upgrade
#      queues the restart without waiting;
#   5. the package installs, creates its user and group, and purges cleanly,
#      and the Ansible role installs and configures it, a second time with no
#      change (only with CI=true or OSTREL_INSTALL_TEST=1, since they change
#      the host);
#   6. the sudo end-to-end test passes with the real /usr/bin/sudo.
# Installs what it needs with apt-get when it runs as root. Works in a
# directory under $TMPDIR (else /tmp) and leaves no build files in the source tree. Exits
# non-zero if any check fails.
set -uo pipefail

source_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
work_dir="$(mktemp -d -t ostrel-packaging-check.XXXXXX)"
trap 'rm -rf "$work_dir"' EXIT

failures=()
pass() { echo "ok: $1"; }
fail() {
  echo "FAILED: $1" >&2
  failures+=("$1")
}
# The libraries a program may load: the C library, the C++ runtime, libm,
# the loader and the vDSO. The process that starts the root script maps
# nothing else (systemd's protocols are spoken without its library); the
# programs hold their C++ runtime inside them and load libc alone. A listing
# of fewer than three lines (the vDSO, libc, the loader) is no listing.
check_libraries() {
  local name=$1 program=$2 listing unexpected
  if ! listing=$(ldd "$program" 2>&1); then
    printf '%s\n' "$listing" >&2
    fail "$name loads only libc, libstdc++, libgcc_s and libm"
    return
  fi
  unexpected=$(awk '{print $1}' <<<"$listing" |
    grep -vxE 'linux-vdso\.so\.1|libc\.so\.6|libstdc\+\+\.so\.6|libgcc_s\.so\.1|libm\.so\.6|/lib(64)?/ld-linux[-a-z0-9_.]*\.so\.[0-9]+' || true)
  if [[ -z $unexpected && $(grep -c . <<<"$listing") -ge 3 && $listing == *libc.so.6* ]]; then
    pass "$name loads only libc, libstdc++, libgcc_s and libm"
  else
    printf '%s\n' "$listing" >&2
    fail "$name loads only libc, libstdc++, libgcc_s and libm (also: $(tr '\n' ' ' <<<"$unexpected"))"
  fi
}

# Runs a command that must succeed and print nothing (a linter's verdict).
quiet_check() {
  local name=$1
  shift
  local output
  if output=$("$@" 2>&1) && [[ -z $output ]]; then
    pass "$name"
  else
    printf '%s\n' "$output" >&2
    fail "$name"
  fi
}

# What the checks need, beyond the project's own build dependencies.
needed_packages=(
  cmake g++ libgtest-dev pkgconf
  mandoc groff-base
  sudo systemd util-linux logrotate
  debhelper dpkg-dev fakeroot lintian
  ansible-core python3-apt
)
missing=()
for package in "${needed_packages[@]}"; do
  dpkg-query -W -f='${Status}\n' "$package" 2>/dev/null | grep -q '^install ok installed$' ||
    missing+=("$package")
done
if ((${#missing[@]} > 0)); then
  if [[ $(id -u) -ne 0 ]]; then
    echo "missing packages (install them as root): ${missing[*]}" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq && apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null ||
    {
      echo "apt-get install failed: ${missing[*]}" >&2
      exit 1
    }
fi

echo "== manual pages"
for page in "$source_dir"/packaging/man/*.[1-8]; do
  quiet_check "mandoc -T lint $(basename "$page")" mandoc -T lint -W style "$page"
  quiet_check "groff -ww $(basename "$page")" groff -ww -z -man "$page"
done

echo "== cmake --install"
stage="$work_dir/stage"
if cmake -S "$source_dir" -B "$work_dir/build" -DOSTREL_WERROR=ON -DOSTREL_BUILD_TESTS=ON \
  -DCMAKE_INSTALL_PREFIX=/usr >"$work_dir/configure.log" 2>&1 &&
  cmake --build "$work_dir/build" -j"${OSTREL_JOBS:-$(nproc)}" >"$work_dir/build.log" 2>&1 &&
  DESTDIR="$stage" cmake --install "$work_dir/build" >"$work_dir/install.log" 2>&1; then
  pass "build and install"
else
  cat "$work_dir"/*.log >&2
  fail "build and install"
fi
expected_files=(
  "usr/sbin/ostreld 755"
  "usr/bin/ostrelctl 755"
  "lib/systemd/system/ostreld.service 644"
  "lib/systemd/system/ostreld-metrics.service 644"
  "lib/systemd/system/ostreld-metrics.timer 644"
  "etc/sudoers.d/ostreld 440"
  "etc/logrotate.d/ostreld 644"
  "etc/ostreld.conf 644"
  "usr/share/man/man1/ostrelctl.1 644"
  "usr/share/man/man5/ostreld.conf.5 644"
  "usr/share/man/man8/ostreld.8 644"
  "usr/share/bash-completion/completions/ostrelctl 644"
  "usr/share/bash-completion/completions/ostreld 644"
)
for entry in "${expected_files[@]}"; do
  read -r path mode <<<"$entry"
  if [[ -f $stage/$path && $(stat -c %a "$stage/$path") == "$mode" ]]; then
    pass "installed /$path, mode $mode"
  else
    fail "installed /$path, mode $mode (found: $(stat -c %a "$stage/$path" 2>&1))"
  fi
done
quiet_check "the configuration file holds a valid pause" "$stage/usr/sbin/ostreld" -t "$stage/etc/ostreld.conf"
check_libraries "installed /usr/sbin/ostreld" "$stage/usr/sbin/ostreld"
check_libraries "installed /usr/bin/ostrelctl" "$stage/usr/bin/ostrelctl"

echo "== sudo rule and service unit"
quiet_check "visudo -cf sudoers.d/ostreld" visudo -q -cf "$stage/etc/sudoers.d/ostreld"
# The unit as installed: the daemon in the foreground, telling systemd when it
# serves, its stdout to null and its stderr (and the script's) to the journal.
unit="$stage/lib/systemd/system/ostreld.service"
expected_settings=(
  "Type=notify"
  "NotifyAccess=main"
  "StandardOutput=null"
  "StandardError=journal"
  "ExecReload=/bin/sh -c 'kill -HUP \"\$MAINPID\"'"
  "KillSignal=SIGINT"
  "KillMode=process"
  "IgnoreSIGPIPE=false"
  "ExecStart=/usr/sbin/ostreld -c /etc/ostreld.conf -l /var/log/ostrel/ostreld.log"
)
for setting in "${expected_settings[@]}"; do
  if [[ $(grep -c -Fx -- "$setting" "$unit" 2>/dev/null) -eq 1 ]]; then
    pass "the unit says $setting"
  else
    fail "the unit says $setting (found: $(grep -E "^${setting%%=*}=" "$unit" 2>&1))"
  fi
done
if grep -qE '^(PIDFile|Type)=.*(forking|pid)' "$unit"; then
  fail "the unit still waits for a PID file: $(grep -E '^(PIDFile|Type)=' "$unit")"
else
  pass "the unit waits for no PID file"
fi
# verify looks for the programs and manual pages where the unit names them;
# point it at the staged ones.
mkdir -p "$work_dir/unit"
for unit_file in ostreld.service ostreld-metrics.service ostreld-metrics.timer; do
  sed "s|/usr/sbin/ostreld|$stage/usr/sbin/ostreld|; s|/usr/bin/ostrelctl|$stage/usr/bin/ostrelctl|" \
    "$stage/lib/systemd/system/$unit_file" >"$work_dir/unit/$unit_file"
  quiet_check "systemd-analyze verify $unit_file" \
    env MANPATH="$stage/usr/share/man" systemd-analyze verify "$work_dir/unit/$unit_file"
done

echo "== Debian package"
# Without an output directory, the build makes a private one (mktemp -d,
# under TMPDIR, here the check's own directory), never a fixed path in /tmp
# that another user could make first.
if TMPDIR="$work_dir" "$source_dir/packaging/build-package.sh" >"$work_dir/package.log" 2>&1; then
  pass "dpkg-buildpackage and lintian"
else
  cat "$work_dir/package.log" >&2
  fail "dpkg-buildpackage and lintian"
fi
deb_dir=$(sed -n 's|^Package built and checked: \(/[^ ]*\)/[^/ ]*\.deb.*|\1|p' "$work_dir/package.log" | tail -1)
if [[ -n $deb_dir && $(dirname "$deb_dir") == "$work_dir" && -d $deb_dir && ! -L $deb_dir &&
  $(stat -c '%a %u' "$deb_dir") == "700 $(id -u)" ]]; then
  pass "the package is built into a new private directory ($(basename "$deb_dir"), mode 0700)"
else
  fail "the package is built into a new private directory (it went to '${deb_dir:-?}')"
fi
deb=("${deb_dir:-$work_dir/none}"/ostreld_*.deb)
if [[ -f ${deb[0]} ]]; then
  contents=$(dpkg-deb -c "${deb[0]}" | awk '{print $1, $NF}')
  for entry in "usr/share/bash-completion/completions/ostrelctl" "usr/share/bash-completion/completions/ostreld" \
    "usr/share/doc/ostreld/README.md" "usr/share/doc/ostreld/NEWS" "usr/share/doc/ostreld/copyright" \
    "usr/share/doc/ostreld/docs/operating.md" "usr/share/doc/ostreld/docs/protocol.md" \
    "usr/share/doc/ostreld/docs/security.md" "usr/share/doc/ostreld/docs/reliability.md" \
    "usr/share/doc/ostreld/docs/performance.md"; do
    # dh_compress gzips the larger documents.
    if grep -qE "^-rw-r--r-- \./$entry(\.gz)?\$" <<<"$contents"; then
      pass "the package holds /$entry, mode 644"
    else
      fail "the package holds /$entry, mode 644"
    fi
  done
  unpacked="$work_dir/unpacked"
  if dpkg-deb -x "${deb[0]}" "$unpacked"; then
    check_libraries "the package's /usr/sbin/ostreld" "$unpacked/usr/sbin/ostreld"
    check_libraries "the package's /usr/bin/ostrelctl" "$unpacked/usr/bin/ostrelctl"
  else
    fail "dpkg-deb -x"
  fi
  depends=$(dpkg-deb -f "${deb[0]}" Depends)
  if [[ -n $depends && $depends != *libsystemd* ]]; then
    pass "the package depends on no library of systemd ($depends)"
  else
    fail "the package depends on no library of systemd ($depends)"
  fi
  # An upgrade queues the restart and does not wait for it (a running
  # upgrade script may be the dpkg that upgrades the package); a removal
  # still stops the service.
  dpkg-deb -e "${deb[0]}" "$work_dir/control"
  if grep -q 'systemctl --no-block restart ostreld.service' "$work_dir/control/postinst" &&
    ! grep -qE 'deb-systemd-invoke (restart|try-restart)|_dh_action=' "$work_dir/control/postinst" &&
    ! grep -q 'deb-systemd-invoke stop' "$work_dir/control/preinst" 2>/dev/null &&
    grep -qE 'deb-systemd-invoke stop( [^ ]+)* ostreld\.service' "$work_dir/control/prerm"; then
    pass "an upgrade queues the restart without waiting; a removal stops the service"
  else
    fail "an upgrade queues the restart without waiting; a removal stops the service"
  fi
  if grep -q '^License: MIT$' "$source_dir/debian/copyright" &&
    zcat -f <(dpkg-deb --fsys-tarfile "${deb[0]}" | tar -xOf - ./usr/share/doc/ostreld/copyright) |
    cmp -s - "$source_dir/debian/copyright"; then
    pass "the package's copyright file is debian/copyright, licence MIT"
  else
    fail "the package's copyright file is debian/copyright, licence MIT"
  fi
fi

# The package keeps its user and group after a purge; this check removes
# them again where it made them, and so leaves the host as it found it.
forget_package_user() {
  # A process of the user may still be on its way out after the purge.
  local tries=0
  while ((had_user == 0)) && getent passwd ostrel >/dev/null && ! userdel ostrel 2>/dev/null && ((tries++ < 50)); do
    sleep 0.1
  done
  if ((had_user == 0)) && getent passwd ostrel >/dev/null; then
    userdel ostrel
  fi
  if ((had_group == 0)) && getent group ostrel >/dev/null; then
    groupdel ostrel
  fi
}

echo "== package install and purge"
if [[ ${CI:-} != true && ${OSTREL_INSTALL_TEST:-0} != 1 ]]; then
  echo "skipped: installing the package changes this host; set OSTREL_INSTALL_TEST=1 (CI=true does)"
elif [[ $(id -u) -ne 0 ]]; then
  echo "skipped: installing the package needs root"
elif dpkg-query -W ostreld >/dev/null 2>&1; then
  fail "package install: ostreld is already installed on this host"
elif [[ ! -f ${deb[0]} ]]; then
  fail "package install: no package was built"
else
  had_user=0
  getent passwd ostrel >/dev/null && had_user=1
  had_group=0
  getent group ostrel >/dev/null && had_group=1
  if dpkg -i "${deb[0]}" >"$work_dir/dpkg.log" 2>&1; then
    pass "dpkg -i"
    if getent passwd ostrel >/dev/null && [[ $(id -gn ostrel) == ostrel && $(id -u ostrel) -ne 0 ]]; then
      pass "system user and group ostrel"
    else
      fail "system user and group ostrel"
    fi
    conffiles=$(dpkg-query -W -f='${Conffiles}\n' ostreld | awk 'NF {print $1}' | sort | tr '\n' ' ')
    if [[ $conffiles == "/etc/logrotate.d/ostreld /etc/ostreld.conf /etc/sudoers.d/ostreld " ]]; then
      pass "conffiles"
    else
      fail "conffiles: $conffiles"
    fi
    quiet_check "systemd-analyze verify (installed)" systemd-analyze verify /lib/systemd/system/ostreld.service \
      /lib/systemd/system/ostreld-metrics.service /lib/systemd/system/ostreld-metrics.timer
    quiet_check "visudo -c (installed)" visudo -q -c
    if [[ $(sudo -l -U ostrel | grep -c NOPASSWD) -eq 1 ]] &&
      sudo -l -U ostrel | grep -q "(root) NOPASSWD: /usr/bin/bash /vemo/apps/ostrel/sbin/upgradeapache2.sh$"; then
      pass "user ostrel may run exactly the upgrade script"
    else
      sudo -l -U ostrel >&2
      fail "user ostrel may run exactly the upgrade script"
    fi
    quiet_check "logrotate -d (installed)" bash -c \
      "logrotate -d -s '$work_dir/logrotate.state' /etc/logrotate.d/ostreld 2>&1 | grep -i 'error' || true"
  else
    cat "$work_dir/dpkg.log" >&2
    fail "dpkg -i"
  fi
  if dpkg --purge ostreld >"$work_dir/purge.log" 2>&1; then
    left=()
    for path in /usr/sbin/ostreld /usr/bin/ostrelctl /lib/systemd/system/ostreld.service \
      /etc/sudoers.d/ostreld /etc/logrotate.d/ostreld /etc/ostreld.conf \
      /etc/systemd/system/multi-user.target.wants/ostreld.service \
      /lib/systemd/system/ostreld-metrics.timer /etc/systemd/system/timers.target.wants/ostreld-metrics.timer; do
      [[ -e $path || -L $path ]] && left+=("$path")
    done
    if ((${#left[@]} == 0)); then
      pass "dpkg --purge removes every file"
    else
      fail "dpkg --purge left: ${left[*]}"
    fi
  else
    cat "$work_dir/purge.log" >&2
    fail "dpkg --purge"
  fi
  # The Ansible role installs the same package once more, on a host without
  # it: without its user and group too, as a fresh host has neither.
  forget_package_user
  echo "== Ansible role"
  if bash "$source_dir/tests/fleet/role_check.sh" "${deb[0]}" >"$work_dir/role.log" 2>&1; then
    grep -E '^skipped: ' "$work_dir/role.log" || true
    pass "$(tail -1 "$work_dir/role.log")"
  else
    cat "$work_dir/role.log" >&2
    fail "Ansible role"
  fi
  if dpkg-query -W ostreld >/dev/null 2>&1 && ! dpkg --purge ostreld >"$work_dir/purge.log" 2>&1; then
    cat "$work_dir/purge.log" >&2
    fail "dpkg --purge after the Ansible role"
  fi
  forget_package_user
fi

echo "== sudo end-to-end"
if ctest --test-dir "$work_dir/build" -R '^sudo_end_to_end$' --no-tests=error --output-on-failure -V \
  >"$work_dir/e2e.log" 2>&1; then
  grep -E 'sudo end-to-end: passed|skipped:' "$work_dir/e2e.log" | sed 's/^[0-9]*: //' | tail -1
  pass "sudo end-to-end test"
else
  cat "$work_dir/e2e.log" >&2
  fail "sudo end-to-end test"
fi

echo
if ((${#failures[@]} > 0)); then
  echo "${#failures[@]} packaging check(s) failed:" >&2
  printf '  %s\n' "${failures[@]}" >&2
  exit 1
fi
echo "all packaging checks passed"
