#!/bin/bash
# Builds the Debian binary package from a copy of the source tree, so that no
# build files land in the tree itself, and checks it with lintian.
#
#   packaging/build-package.sh [OUTPUT_DIR]
#
# The .deb, .buildinfo and .changes files end up in OUTPUT_DIR (default
# /tmp/ostrel-deb). Exits non-zero when the build fails or lintian reports an
# error or a warning.
set -euo pipefail

source_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
output_dir="${1:-/tmp/ostrel-deb}"

work_dir="$(mktemp -d -t ostrel-pkgbuild.XXXXXX)"
trap 'rm -rf "$work_dir"' EXIT

# dpkg-buildpackage writes its results into the parent of the tree it builds.
tree="$work_dir/ostrel"
mkdir -p "$tree"
tar -C "$source_dir" \
  --exclude=.git --exclude='./build' --exclude='./build-*' --exclude='./obj-*' \
  --exclude='./debian/.debhelper' --exclude='./debian/ostreld' --exclude='./debian/tmp' \
  -cf - . | tar -C "$tree" -xf -

(cd "$tree" && dpkg-buildpackage -us -uc -b)

changes=("$work_dir"/ostrel_*.changes)
# lintian leaves its caches (mldbm-elf-*) in TMPDIR: they go with the work
# directory.
TMPDIR=$work_dir lintian --fail-on error,warning --display-info --tag-display-limit 0 "${changes[0]}"

mkdir -p "$output_dir"
cp "$work_dir"/*.deb "$work_dir"/*.buildinfo "$work_dir"/*.changes "$output_dir"/
echo "Package built and checked: $(ls "$output_dir"/*.deb)"
