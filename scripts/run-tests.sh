#!/usr/bin/env bash
# Builds the project and runs every test and check. Exits non-zero on the
# first failure. Run as root for the namespace tests (they say "skipped"
# otherwise).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
jobs=$(nproc)

bash scripts/install-deps.sh build test package

step() { printf '\n==== %s\n' "$*"; }

step "format"
mapfile -t sources < <(git ls-files '*.cpp' '*.hpp' 2>/dev/null || find src client tests -name '*.[ch]pp')
clang-format --dry-run --Werror "${sources[@]}"

step "clang build"
cmake -S . -B build-clang -DCMAKE_CXX_COMPILER=clang++ -DOSTREL_WERROR=ON -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build build-clang -j"$jobs"

step "sanitizer build and tests (ASan, UBSan)"
cmake -S . -B build-asan -DOSTREL_SANITIZE=ON -DOSTREL_WERROR=ON -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build build-asan -j"$jobs"
(cd build-asan && ctest -j"$jobs" --output-on-failure --timeout 300)

if [ -x scripts/static-analysis.sh ]; then
  step "static analysis"
  bash scripts/static-analysis.sh build-clang
fi

if [ -x packaging/check-packaging.sh ]; then
  step "packaging"
  bash packaging/check-packaging.sh
fi

if [ -x fuzz/run-fuzzers.sh ]; then
  step "fuzzing"
  bash fuzz/run-fuzzers.sh "${OSTREL_FUZZ_SECONDS:-60}"
fi

step "build and tests (g++)"
cmake -S . -B build -DOSTREL_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$jobs"
(cd build && ctest -j"$jobs" --output-on-failure --timeout 300)
