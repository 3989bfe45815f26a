#!/bin/bash
# Builds the libFuzzer targets (clang, ASan + UBSan) and runs each one for
# SECONDS seconds over its committed corpus. Fails on any finding: a crash,
# a leak, a sanitizer report, a timeout or a failed check. Findings are kept
# in the build directory; add each one to fuzz/corpus/<target>/ with its fix.
#
#   fuzz/run-fuzzers.sh SECONDS [TARGET...]
#
# OSTREL_FUZZ_BUILD_DIR picks the build directory (default: build-fuzz).
set -euo pipefail

seconds=${1:?usage: run-fuzzers.sh SECONDS [TARGET...]}
shift
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${OSTREL_FUZZ_BUILD_DIR:-$root/build-fuzz}
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  targets=(delay request options config_text script_stderr run_record)
fi
compiler=$(command -v clang++-14 || command -v clang++)
generator=()
if [ ! -f "$build_dir/CMakeCache.txt" ] && command -v ninja >/dev/null; then
  generator=(-G Ninja)
fi

cmake -S "$root" -B "$build_dir" "${generator[@]}" -DCMAKE_CXX_COMPILER="$compiler" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DOSTREL_FUZZ=ON -DOSTREL_BUILD_TESTS=OFF -DOSTREL_WERROR=ON >/dev/null
cmake --build "$build_dir" -j"$(nproc)" --target $(printf 'fuzz_%s ' "${targets[@]}")

failed=0
summary=$build_dir/fuzz-figures.txt
: >"$summary"
for target in "${targets[@]}"; do
  work=$build_dir/fuzz-work/$target
  findings=$build_dir/fuzz-findings/$target
  rm -rf "$work"
  mkdir -p "$work" "$findings"
  log=$build_dir/fuzz-$target.log
  echo "== fuzz_$target for ${seconds}s"
  # New inputs go to the scratch corpus; the committed one is only read.
  if "$build_dir/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
      -artifact_prefix="$findings/" "$work" "$root/fuzz/corpus/$target" >"$log" 2>&1; then
    status=passed
  else
    status=FAILED
    failed=1
    tail -n 60 "$log"
    ls -l "$findings"
  fi
  executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  coverage=$(grep -o 'cov: [0-9]*' "$log" | tail -n 1 || true)
  echo "fuzz_$target: $status, ${executions:-?} executions in ${seconds}s, ${coverage:-cov: ?}" | tee -a "$summary"
done
exit $failed
