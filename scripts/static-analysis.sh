#!/bin/bash
# Static analysis for CI: clang-tidy with the checked-in .clang-tidy over every
# source in the compile database (daemon, client, tests, benchmark, fuzz
# targets), then cppcheck. Fails on any finding.
#
#   scripts/static-analysis.sh [BUILD_DIR]
#
# BUILD_DIR (or OSTREL_ANALYSIS_BUILD_DIR; default: build-analysis) holds the
# compile database. One that is there is only read: the script never
# reconfigures or builds another's tree (scripts/run-tests.sh passes the
# clang build's). A directory without a configured tree is configured here,
# never built, with clang and the tests, the benchmark and the fuzz targets,
# so that every source is in the database.
# OSTREL_JOBS: parallel clang-tidy jobs (default: nproc).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${1:-${OSTREL_ANALYSIS_BUILD_DIR:-$root/build-analysis}}
tidy=$(command -v run-clang-tidy-14 || command -v run-clang-tidy)
jobs=${OSTREL_JOBS:-$(nproc)}

if [ ! -f "$build_dir/compile_commands.json" ]; then
  if [ -f "$build_dir/CMakeCache.txt" ]; then
    echo "static-analysis.sh: $build_dir is configured without a compile database" \
      "(CMAKE_EXPORT_COMPILE_COMMANDS); it is left as it is" >&2
    exit 2
  fi
  generator=()
  if command -v ninja >/dev/null; then
    generator=(-G Ninja)
  fi
  cmake -S "$root" -B "$build_dir" "${generator[@]}" -DCMAKE_CXX_COMPILER="$(command -v clang++-14 || command -v clang++)" \
    -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DOSTREL_BUILD_TESTS=ON -DOSTREL_BUILD_BENCH=ON -DOSTREL_FUZZ=ON >/dev/null
fi

status=0
echo "== clang-tidy"
if ! "$tidy" -p "$build_dir" -quiet -j "$jobs" >"$build_dir/clang-tidy.log" 2>&1; then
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
