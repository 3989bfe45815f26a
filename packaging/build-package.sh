#!/bin/bash
# Builds the Debian binary package from a copy of the source tree, so that no
# build files land in the tree itself, and checks it with lintian.
#
#   packaging/build-package.sh [OUTPUT_DIR]
#
# The .deb, .buildinfo and .changes files end up in OUTPUT_DIR, which is made
# if it does not exist; without it, in a new private directory (mktemp -d,
# mode 0700), never in a fixed place that another local user could make
# first. The last line printed names the .deb files.
#
# OSTREL_PACKAGE_VERSION=V builds version V instead of debian/changelog's:
# an entry for V goes at the head of the changelog in the build's copy of the
# tree (the tree itself is not changed). The tests use it to have a later
# package to upgrade to.
#
# Exits non-zero when the build fails or lintian reports an error or a
# warning.
set -euo pipefail

source_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
if (($# > 1)); then
  echo "usage: packaging/build-package.sh [OUTPUT_DIR]" >&2
  exit 2
fi
if (($# == 1)); then
  output_dir=$1
  mkdir -p "$output_dir"
else
  output_dir=$(mktemp -d "${TMPDIR:-/tmp}/ostrel-deb.XXXXXX")
fi
version=${OSTREL_PACKAGE_VERSION:-}
if [[ -n $version && ! $version =~ ^[0-9][A-Za-z0-9.+~-]*$ ]]; then
  echo "build-package.sh: OSTREL_PACKAGE_VERSION is not a Debian version: '$version'" >&2
  exit 2
fi

work_dir="$(mktemp -d -t ostrel-pkgbuild.XXXXXX)"
trap 'rm -rf "$work_dir"' EXIT

# dpkg-buildpackage writes its results into the parent of the tree it builds.
tree="$work_dir/ostrel"
mkdir -p "$tree"
tar -C "$source_dir" \
  --exclude=.git --exclude='./build' --exclude='./build-*' --exclude='./obj-*' \
  --exclude='./debian/.debhelper' --exclude='./debian/ostreld' --exclude='./debian/tmp' \
  -cf - . | tar -C "$tree" -xf -

if [[ -n $version ]]; then
  maintainer=$(sed -n 's/^Maintainer: //p' "$tree/debian/control")
  {
    printf 'ostrel (%s) unstable; urgency=medium\n\n' "$version"
    printf '  * Build of version %s from the same source.\n\n' "$version"
    printf ' -- %s  %s\n\n' "$maintainer" "$(date -R)"
    cat "$source_dir/debian/changelog"
  } >"$tree/debian/changelog"
fi

(cd "$tree" && dpkg-buildpackage -us -uc -b)

changes=("$work_dir"/ostrel_*.changes)
# lintian leaves its caches (mldbm-elf-*) in TMPDIR: they go with the work
# directory.
TMPDIR=$work_dir lintian --fail-on error,warning --display-info --tag-display-limit 0 "${changes[0]}"

cp "$work_dir"/*.deb "$work_dir"/*.buildinfo "$work_dir"/*.changes "$output_dir"/
echo "Package built and checked: $(ls "$output_dir"/*.deb | paste -sd ' ' -)"
