#!/bin/bash
# Builds the libFuzzer targets (clang, ASan + UBSan) and runs them all at
# once: each one first replays its committed corpus fuzz/corpus/<target>/,
# then fuzzes for SECONDS seconds. Fails on any finding: a crash, a leak, a
# sanitizer report, a timeout or a failed check, in a committed input or a
# new one. Findings are kept in the build directory; add each one to
# fuzz/corpus/<target>/ with its fix.
#
#   fuzz/run-fuzzers.sh SECONDS [TARGET...]
#
# TARGET is a name of fuzz/fuzz_<name>.cpp (default: all of them).
# scripts/run-tests.sh runs this for 5 seconds (OSTREL_FUZZ_SECONDS); a real
# fuzzing session takes ten minutes or more per target.
# OSTREL_FUZZ_BUILD_DIR picks the build directory (default: build-fuzz). One
# already configured with OSTREL_FUZZ=ON is used as it is (run-tests.sh
# passes its clang sanitizer build); another is configured here.
# OSTREL_JOBS: parallel build jobs (default: nproc).
set -euo pipefail

seconds=${1:?usage: run-fuzzers.sh SECONDS [TARGET...]}
[[ $seconds =~ ^[1-9][0-9]*$ ]] || {
  echo "run-fuzzers.sh: SECONDS must be a positive number, not '$seconds'" >&2
  exit 2
}
shift
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${OSTREL_FUZZ_BUILD_DIR:-$root/build-fuzz}
jobs=${OSTREL_JOBS:-$(nproc)}
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for source in "$root"/fuzz/fuzz_*.cpp; do
    name=${source##*/fuzz_}
    targets+=("${name%.cpp}")
  done
fi
for target in "${targets[@]}"; do
  [[ -f $root/fuzz/fuzz_$target.cpp ]] || {
    echo "run-fuzzers.sh: no fuzz target $target (fuzz/fuzz_$target.cpp)" >&2
    exit 2
  }
done

if ! grep -qs '^OSTREL_FUZZ:BOOL=ON$' "$build_dir/CMakeCache.txt"; then
  compiler=$(command -v clang++-14 || command -v clang++)
  generator=()
  if [ ! -f "$build_dir/CMakeCache.txt" ] && command -v ninja >/dev/null; then
    generator=(-G Ninja)
  fi
  cmake -S "$root" -B "$build_dir" "${generator[@]}" -DCMAKE_CXX_COMPILER="$compiler" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSTREL_FUZZ=ON -DOSTREL_BUILD_TESTS=OFF -DOSTREL_WERROR=ON >/dev/null
fi
# shellcheck disable=SC2046
cmake --build "$build_dir" -j"$jobs" --target $(printf 'fuzz_%s ' "${targets[@]}")

# Every target at once, each in a directory of its own: new inputs go to its
# scratch corpus, the committed one is only read.
declare -A pids=()
for target in "${targets[@]}"; do
  work=$build_dir/fuzz-work/$target
  findings=$build_dir/fuzz-findings/$target
  rm -rf "$work" "$findings"
  mkdir -p "$work" "$findings"
  corpus=()
  if [[ -d $root/fuzz/corpus/$target ]]; then
    corpus=("$root/fuzz/corpus/$target")
  fi
  "$build_dir/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$findings/" "$work" "${corpus[@]}" >"$build_dir/fuzz-$target.log" 2>&1 &
  pids[$target]=$!
done

failed=0
summary=$build_dir/fuzz-figures.txt
: >"$summary"
for target in "${targets[@]}"; do
  log=$build_dir/fuzz-$target.log
  status=passed
  wait "${pids[$target]}" || {
    status=FAILED
    failed=1
  }
  committed=0
  if [[ -d $root/fuzz/corpus/$target ]]; then
    committed=$(find "$root/fuzz/corpus/$target" -type f | wc -l)
  else
    status="$status (no committed corpus fuzz/corpus/$target)"
  fi
  executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  coverage=$(grep -o 'cov: [0-9]*' "$log" | tail -n 1 || true)
  if [[ $status == FAILED* ]]; then
    tail -n 60 "$log"
    ls -l "$build_dir/fuzz-findings/$target"
  fi
  echo "fuzz_$target: $status, $committed committed inputs replayed, ${executions:-?} executions in ${seconds}s," \
    "${coverage:-cov: ?}" | tee -a "$summary"
done
exit $failed
