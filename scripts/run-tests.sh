#!/usr/bin/env bash
# Builds the project and runs every test and check. Exits non-zero on the
# first failure, a missing or non-executable stage script included. Run as
# root for the namespace tests (they say "skipped" otherwise).
#
# OSTREL_SKIP_STAGES: names of stages to leave out, separated by spaces
# (format clang sanitizers analysis packaging fuzzing tests); each one left
# out is said so. OSTREL_JOBS: parallel jobs (default: nproc).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
jobs=${OSTREL_JOBS:-$(nproc)}

bash scripts/install-deps.sh build test package

step() { printf '\n==== %s\n' "$*"; }

# wanted NAME: whether the stage runs; says so when it is skipped.
wanted() {
  case " ${OSTREL_SKIP_STAGES:-} " in
    *" $1 "*)
      printf '\n==== %s: skipped (OSTREL_SKIP_STAGES)\n' "$1"
      return 1
      ;;
  esac
}

# stage_script PATH: a stage's script must be there and executable.
stage_script() {
  if [ ! -f "$1" ] || [ ! -x "$1" ]; then
    echo "run-tests.sh: $1 is missing or not executable" >&2
    exit 1
  fi
}

if wanted format; then
  step "format"
  mapfile -t sources < <(git ls-files '*.cpp' '*.hpp' 2>/dev/null || find src client tests bench fuzz -name '*.[ch]pp')
  clang-format --dry-run --Werror "${sources[@]}"
fi

if wanted clang; then
  step "clang build"
  # The benchmark is built here too, so that it keeps compiling and is analysed.
  cmake -S . -B build-clang -DCMAKE_CXX_COMPILER=clang++ -DOSTREL_WERROR=ON -DCMAKE_BUILD_TYPE=Debug \
    -DOSTREL_BUILD_BENCH=ON >/dev/null
  cmake --build build-clang -j"$jobs"
fi

if wanted sanitizers; then
  step "sanitizer build and tests (ASan, UBSan)"
  cmake -S . -B build-asan -DOSTREL_SANITIZE=ON -DOSTREL_WERROR=ON -DCMAKE_BUILD_TYPE=Debug >/dev/null
  cmake --build build-asan -j"$jobs"
  (cd build-asan && ctest -j"$jobs" --output-on-failure --timeout 300)
fi

if wanted analysis; then
  step "static analysis"
  stage_script scripts/static-analysis.sh
  bash scripts/static-analysis.sh build-clang
fi

if wanted packaging; then
  step "packaging"
  stage_script packaging/check-packaging.sh
  bash packaging/check-packaging.sh
fi

if wanted fuzzing; then
  step "fuzzing"
  stage_script fuzz/run-fuzzers.sh
  bash fuzz/run-fuzzers.sh "${OSTREL_FUZZ_SECONDS:-60}"
fi

if wanted tests; then
  step "build and tests (g++)"
  cmake -S . -B build -DOSTREL_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build -j"$jobs"
  (cd build && ctest -j"$jobs" --output-on-failure --timeout 300)
fi
