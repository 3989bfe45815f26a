#!/usr/bin/env bash
# Installs, with apt-get, whichever of the named package groups' packages are
# missing. Groups: build (the daemon), test (its test suite and checks, the
# Ansible ones included), package (the Debian package and its checks, the
# Ansible role's run included), booted (the booted Debian 12 container of the
# booted stage). No group: all of them. With OSTREL_DEPS_DRY_RUN=1 it says
# which packages it would install and installs nothing (scripts/run-tests.sh
# passes it on, so a run shows what its stages would install).
set -euo pipefail

declare -A groups=(
  [build]="cmake g++ make pkgconf"
  [test]="libgtest-dev libgmock-dev clang clang-format clang-tidy cppcheck valgrind libclang-rt-14-dev ansible-core ansible-lint inotify-tools python3-prometheus-client openssh-client iproute2"
  [package]="debhelper dpkg-dev lintian mandoc groff-base pkgconf logrotate util-linux sudo systemd fakeroot ansible-core python3-apt"
  [booted]="mmdebstrap systemd-container debian-archive-keyring python3 dpkg-dev"
)

wanted=()
for group in "${@:-build test package booted}"; do
  for name in ${group}; do
    wanted+=(${groups[$name]:?unknown package group: $name})
  done
done

missing=()
for package in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
if [[ ${OSTREL_DEPS_DRY_RUN:-0} == 1 ]]; then
  echo "install-deps.sh (dry run): groups ${*:-build test package booted}: $(printf '%s\n' "${wanted[@]}" | sort -u | paste -sd ' ')"
  echo "install-deps.sh (dry run): would install: ${missing[*]:-nothing, all are installed}"
  exit 0
fi
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)
echo "Installing: ${missing[*]}"
# Another apt-get (a second test run, say) may hold the lock: wait for it.
lock_wait=(-o DPkg::Lock::Timeout=600)
"${as_root[@]}" apt-get "${lock_wait[@]}" update -qq
DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get "${lock_wait[@]}" install -y -qq --no-install-recommends \
  "${missing[@]}" >/dev/null
