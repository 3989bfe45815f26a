#!/bin/bash
# Static analysis for CI: clang-tidy with the checked-in .clang-tidy over every
# source in the compile database (daemon, client, tests, fuzz targets), then
# cppcheck. Fails on any finding.
#
#   scripts/static-analysis.sh
#
# OSTREL_ANALYSIS_BUILD_DIR picks the directory that holds the compile
# database (default: build-analysis); it is configured here, never built.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${OSTREL_ANALYSIS_BUILD_DIR:-$root/build-analysis}
compiler=$(command -v clang++-14 || command -v clang++)
generator=()
if [ ! -f "$build_dir/CMakeCache.txt" ] && command -v ninja >/dev/null; then
  generator=(-G Ninja)
fi
tidy=$(command -v run-clang-tidy-14 || command -v run-clang-tidy)

# clang, so that the fuzz targets are in the database too.
cmake -S "$root" -B "$build_dir" "${generator[@]}" -DCMAKE_CXX_COMPILER="$compiler" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
  -DOSTREL_FUZZ=ON -DOSTREL_BUILD_TESTS=ON >/dev/null

status=0
echo "== clang-tidy"
if ! "$tidy" -p "$build_dir" -quiet -j "$(nproc)" >"$build_dir/clang-tidy.log" 2>&1; then
  grep -E '(warning|error):' "$build_dir/clang-tidy.log" | sort -u || true
  echo "clang-tidy: findings (full log: $build_dir/clang-tidy.log)"
  status=1
else
  echo "clang-tidy: clean"
fi

echo "== cppcheck"
# googletest: its test macros; posix: the system interfaces the daemon uses.
if ! cppcheck --project="$build_dir/compile_commands.json" --enable=warning,performance,portability \
    --error-exitcode=1 --inline-suppr --std=c++20 --library=googletest --library=posix -q \
    -i "$build_dir"; then
  echo "cppcheck: findings"
  status=1
else
  echo "cppcheck: clean"
fi
exit $status
