#!/usr/bin/env bash
# Builds the project and runs every test and check, the fast stages first,
# and stops at the first stage that fails. It ends with one line per stage:
# its result (passed, failed or skipped) and its time, also after a failure.
# Run as root for the namespace tests (they say "skipped" otherwise).
#
# Two builds serve the stages: build/ (g++) for the plain tests and
# valgrind's memcheck, build-clang/ (clang, ASan and UBSan, with the
# benchmark and the fuzz targets) for the clang build, the sanitizer tests,
# the fuzzing and, by its compile database, the static analysis; their
# settings are the presets "gcc" and "clang" in CMakePresets.json. Only the
# packaging check builds again, in a tree of its own under TMPDIR, as the
# installed and the Debian build are what it checks, and the booted stage
# builds the package twice (two versions) for its container.
#
# Every temporary file of the run lies in one directory of its own,
# /tmp/ostrel-run.XXXXXX, which is TMPDIR for every stage and is removed at
# the end. As root the run has a mount namespace of its own in which /tmp is
# an empty tmpfs watched for the names made in it, with only that directory
# bound back at its place: a test that takes a name in /tmp outside TMPDIR
# (a fixed name, which a second run at the same time would take too) is seen
# without what other processes on the machine make in the real /tmp, and
# never reaches it. The summary fails the run for such a name, and for
# anything left in TMPDIR. A checkout that lies under /tmp itself (CI's
# fresh clone in a mktemp -d directory) is bound back at its place too, its
# directories above it made again with their modes and owners.
#
#   format      clang-format over every source
#   build       the g++ build
#   unit        unit tests (g++)
#   blackbox    every other test (g++): the real programs in namespaces of
#               their own, sudo end to end, the Ansible checks and fleet
#   clang       the clang build
#   sanitizers  every test again in the clang build, but the lints
#   fuzzing     each fuzz target replays its committed corpus fuzz/corpus/NAME
#               and then fuzzes for OSTREL_FUZZ_SECONDS seconds (default 5),
#               all targets at once
#   packaging   install layout, unit and sudo rule checks, the Debian package
#               (and its install test with CI=true or OSTREL_INSTALL_TEST=1)
#   booted      the Debian package in a booted Debian 12 container (systemd
#               as PID 1, systemd-nspawn), taken through the service's life
#               (tests/booted/service_test.sh), then the Ansible
#               playbooks over ssh against a fleet of booted containers
#               (tests/fleet/fleet_test.sh); skipped, with the reason,
#               only where this machine can't boot a container
#   analysis    clang-tidy and cppcheck
#
# OSTREL_SKIP_STAGES: names of stages to leave out, separated by spaces
# ("tests" stands for build, unit and blackbox); each one left out is shown
# as skipped. A stage that needs a build skipped this way makes it itself.
# Before the stages, scripts/install-deps.sh installs the package groups of
# the stages kept (stage_groups below); OSTREL_DEPS_DRY_RUN=1 makes it only
# say what it would install.
# OSTREL_JOBS: parallel jobs (default: nproc). OSTREL_FUZZ_SECONDS: how long
# each fuzz target runs after its replay (default 5). For a real fuzzing
# session, run "bash fuzz/run-fuzzers.sh 600": its own optimised build runs
# several times as many inputs a second as the debug build here.
set -eEuo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

# ---- the run's own temporary directory (see above)
if [[ -z ${OSTREL_RUN_TMP:-} ]]; then
  run_tmp=$(mktemp -d -t ostrel-run.XXXXXX)
  trap 'rm -rf --one-file-system "$run_tmp"' EXIT
  # Like /tmp: the tests run programs as other users too.
  chmod 1777 "$run_tmp"
  private_tmp=0
  if (($(id -u) == 0)) && unshare --mount true 2>/dev/null; then
    private_tmp=1
  fi
  status=0
  if ((private_tmp)); then
    OSTREL_RUN_TMP=$run_tmp OSTREL_PRIVATE_TMP=1 unshare --mount --propagation private \
      bash "$top/scripts/run-tests.sh" "$@" || status=$?
  else
    OSTREL_RUN_TMP=$run_tmp OSTREL_PRIVATE_TMP=0 bash "$top/scripts/run-tests.sh" "$@" || status=$?
  fi
  exit "$status"
fi
export TMPDIR=$OSTREL_RUN_TMP
# gtest's TempDir() reads TEST_TMPDIR first.
export TEST_TMPDIR=$TMPDIR
names_made=""
if [[ ${OSTREL_PRIVATE_TMP:-0} == 1 ]]; then
  # In this mount namespace: /tmp becomes an empty tmpfs, and TMPDIR, where
  # it lay under /tmp, is bound back at the same path, so that programs
  # outside the namespace (a service, the package's install) find the
  # run's files where the tests name them.
  # mount(8) would resolve a /proc/self/fd link to a path, which in the new
  # /tmp is the empty directory made here: the bind must take the
  # descriptor's own directory.
  exec {run_tmp_fd}<"$TMPDIR"
  # The directories between /tmp and the checkout, each as "MODE UID GID PATH".
  above_top=()
  if [[ $top == /tmp/?* ]]; then
    exec {top_fd}<"$top"
    above=/tmp
    rest=${top#/tmp/}
    while [[ $rest == */* ]]; do
      above+=/${rest%%/*}
      rest=${rest#*/}
      above_top+=("$(stat -c '%a %u %g' "$above") $above")
    done
  fi
  mount -t tmpfs -o mode=1777 ostrel-run-tmp /tmp
  if [[ $TMPDIR == /tmp/* ]]; then
    mkdir -p "$TMPDIR"
    mount --no-canonicalize --bind "/proc/self/fd/$run_tmp_fd" "$TMPDIR"
  fi
  exec {run_tmp_fd}<&-
  if [[ -n ${top_fd:-} ]]; then
    for entry in "${above_top[@]}"; do
      read -r dir_mode dir_uid dir_gid above <<<"$entry"
      mkdir -p "$above"
      chown "$dir_uid:$dir_gid" "$above"
      chmod "$dir_mode" "$above"
    done
    mkdir -p "$top"
    mount --no-canonicalize --bind "/proc/self/fd/$top_fd" "$top"
    exec {top_fd}<&-
    cd "$top"
  fi
  names_made=/tmp/.names-made
  : >"$names_made"
fi
jobs=${OSTREL_JOBS:-$(nproc)}
fuzz_seconds=${OSTREL_FUZZ_SECONDS:-5}
[[ $jobs =~ ^[1-9][0-9]*$ ]] || {
  echo "run-tests.sh: OSTREL_JOBS must be a positive number, not '$jobs'" >&2
  exit 2
}
[[ $fuzz_seconds =~ ^[1-9][0-9]*$ ]] || {
  echo "run-tests.sh: OSTREL_FUZZ_SECONDS must be a positive number, not '$fuzz_seconds'" >&2
  exit 2
}

stages=(format build unit blackbox clang sanitizers fuzzing packaging booted analysis)
declare -A result=() took=() note=()
for word in ${OSTREL_SKIP_STAGES:-}; do
  [[ $word == tests || " ${stages[*]} " == *" $word "* ]] || {
    echo "run-tests.sh: OSTREL_SKIP_STAGES names no stage '$word' (stages: ${stages[*]} tests)" >&2
    exit 2
  }
done
current=""
now() { date +%s.%N; }
seconds_since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.0f", b - a }'; }
run_start=$(now)
stage_start=$run_start

# The command whose failure ends the run (set -e), for the summary.
failed_command="" failed_status=0
trap 'failed_status=$?; failed_command=$BASH_COMMAND' ERR

# ---- the watch on /tmp (see the top)
# The stages that run the project's tests: a name they make in /tmp outside
# TMPDIR fails the run. Other stages run tools that may ignore TMPDIR (dwz,
# systemd-analyze); what those make and remove is only counted, and what
# anyone leaves fails the run.
test_stages=(unit blackbox sanitizers)
watcher_pid="" watch_note=""
# watch_tmp: from here on, every name made in /tmp outside TMPDIR is noted.
watch_tmp() {
  if [[ -z $names_made ]]; then
    watch_note="/tmp outside TMPDIR not watched: that needs root, for a mount namespace of the run's own"
    return 0
  fi
  if ! command -v inotifywait >/dev/null; then
    watch_note="/tmp outside TMPDIR not watched: no inotifywait (package inotify-tools)"
    names_made=""
    return 0
  fi
  stdbuf -oL inotifywait -m -e create -e moved_to --format '%f' /tmp >>"$names_made" 2>/tmp/.watcher-said &
  watcher_pid=$!
  local waited=0
  until grep -q "Watches established" /tmp/.watcher-said; do
    if ! kill -0 "$watcher_pid" 2>/dev/null || ((waited++ >= 600)); then
      echo "run-tests.sh: inotifywait did not watch /tmp: $(cat /tmp/.watcher-said)" >&2
      exit 1
    fi
    sleep 0.05
  done
}
# mark_stage NAME: what the watch notes from here on was made in stage NAME.
# The mark is a name made in /tmp too: once the watch has noted it, it has
# noted everything made before it.
mark_stage() {
  [[ -n $watcher_pid ]] || return 0
  local waited=0
  : >"/tmp/.stage-$1"
  until grep -qxF ".stage-$1" "$names_made"; do
    ((waited++ < 600)) || {
      echo "run-tests.sh: the watch on /tmp noted no mark for $1" >&2
      break
    }
    sleep 0.05
  done
  rm -f "/tmp/.stage-$1"
}
# check_tmp: whether anything is left in TMPDIR or /tmp, or a test stage
# made a name in /tmp outside TMPDIR; prints the result line.
check_tmp() {
  local left made="" tools="" run_dir
  left=$(find "$TMPDIR" -mindepth 1 -maxdepth 1 -printf '%p\n' | sort)
  if [[ -n $watcher_pid ]]; then
    mark_stage end
    kill "$watcher_pid" 2>/dev/null || true
    wait "$watcher_pid" 2>/dev/null || true
    run_dir=${TMPDIR#/tmp/}
    # The checkout's own place, where it lies under /tmp, is no leftover.
    top_dir=${top#/tmp/}
    [[ $top == /tmp/?* ]] || top_dir=.names-made
    left+=$(find /tmp -mindepth 1 -maxdepth 1 -printf '%P\n' |
      { grep -vxF -e "${run_dir%%/*}" -e "${top_dir%%/*}" -e .names-made -e .watcher-said || true; } |
      sort | sed 's|^|\n/tmp/|')
    # By stage: how many, and the first ten.
    made=$(awk -v tests=" ${test_stages[*]} " '
      BEGIN { stage = "set-up" }
      /^\.stage-/ { stage = substr($0, 8); next }
      index(tests, " " stage " ") && !seen[stage, $0]++ {
        if (!(stage in count)) order[++stages] = stage
        if (++count[stage] <= 10) names[stage] = names[stage] " /tmp/" $0
      }
      END {
        for (i = 1; i <= stages; i++)
          printf "  made in /tmp outside TMPDIR by %s (%d):%s%s\n", order[i], count[order[i]],
            names[order[i]], (count[order[i]] > 10 ? " ..." : "")
      }' "$names_made")
    tools=$(awk -v tests=" ${test_stages[*]} " '
      BEGIN { stage = "set-up" }
      /^\.stage-/ { stage = substr($0, 8); next }
      !index(tests, " " stage " ") { count[stage]++ }
      END { for (s in count) { printf "%s%s %d", sep, s, count[s]; sep = ", " } }' "$names_made")
  fi
  if [[ -z $left && -z $made ]]; then
    printf '%-11s %-8s nothing left in TMPDIR%s%s\n' "temp files" passed \
      "${watcher_pid:+ or /tmp, no name made in /tmp outside TMPDIR by ${test_stages[*]}}" \
      "${watch_note:+ ($watch_note)}${tools:+; names made in /tmp and removed by the tools of: $tools}"
    return 0
  fi
  printf '%-11s failed\n' "temp files"
  [[ -z $left ]] || printf '  left behind (%d):%s\n' "$(grep -c . <<<"$left")" \
    "$(grep . <<<"$left" | head -10 | sed 's/^/ /' | tr -d '\n')"
  [[ -z $made ]] || printf '%s\n' "$made"
  return 1
}

# ---- what failed, for the summary
# ctest's list of the failed tests of the build tree whose ctest ran last.
ctest_dir=""
# first_failure_line LOG TEST: the first line in the test's output, in
# ctest's LastTest.log, that tells its failure: gtest's "FILE:LINE: Failure"
# with the line after it, a shell test's "FAIL: ...", a sanitizer's report
# or an exception; else its last line.
first_failure_line() {
  awk -v name="$2" -v top="$top/" '
    /^[0-9]+\/[0-9]+ Test: / { sub(/^[0-9]+\/[0-9]+ Test: /, ""); inside = ($0 == name); output = 0; next }
    !inside { next }
    /^Output:$/ { output = 1; next }
    /^<end of output>$/ { output = 0; next }
    !output || found != "" || /^-+$/ { next }
    /:[0-9]+: Failure$/ { found = $0; if ((getline following) > 0) found = found " (" following ")"; next }
    /^FAIL(ED)?: |ERROR: [A-Za-z]+Sanitizer|runtime error: |exception|terminate called/ { found = $0; next }
    NF { last = $0 }
    END {
      if (found == "") found = (last == "" ? "(no output)" : "no failure line; its last line: " last)
      gsub(top, "", found)
      print substr(found, 1, 300)
    }' "$1"
}
failed_tests_report() {
  local list=$ctest_dir/Testing/Temporary/LastTestsFailed.log log=$ctest_dir/Testing/Temporary/LastTest.log
  local entry name count
  [[ -n $ctest_dir && -s $list ]] || return 0
  count=$(grep -c . "$list")
  printf '%s: %s of %s tests failed (%s):\n' "$current" "$count" \
    "$(grep -cE '^[0-9]+/[0-9]+ Test: ' "$log")" "${list#"$top/"}"
  while IFS= read -r entry; do
    name=${entry#*:}
    printf '  %s\n    %s\n' "$name" "$(first_failure_line "$log" "$name")"
  done < <(head -20 "$list")
  ((count <= 20)) || echo "  ... and $((count - 20)) more"
}
# What the status of the failed command means. The command is shown as the
# script has it, with the variables it uses here put in.
status_meaning() {
  local command=${failed_command:-the command}
  command=${command//\"\$jobs\"/$jobs}
  command=${command//\$jobs/$jobs}
  command=${command//\"\$fuzz_seconds\"/$fuzz_seconds}
  command=${command//\"\$top\"/$top}
  case $command in
    ctest*)
      printf 'ctest exited %s: %s' "$failed_status" \
        "$([[ -s $ctest_dir/Testing/Temporary/LastTestsFailed.log ]] && echo "tests failed, listed above" ||
          echo "no test failed, ctest itself did (its lines above say why)")"
      ;;
    "cmake --build"*) printf '"%s" exited %s: the build failed (the errors are above)' "$command" "$failed_status" ;;
    clang-format*) printf 'clang-format exited %s: files are not formatted as .clang-format says (clang-format -i them)' "$failed_status" ;;
    *) printf '"%s" exited %s' "$command" "$failed_status" ;;
  esac
}

# The summary, from the EXIT trap: one line per stage, also after a failure;
# the temporary files' check; the failed tests of a failed stage.
summary() {
  local status=$? name total where
  trap - EXIT ERR
  if [[ -n $current ]]; then
    result[$current]=failed
    took[$current]=$(seconds_since "$stage_start")
  fi
  printf '\n==== summary\n'
  for name in "${stages[@]}"; do
    if [[ -z ${result[$name]:-} ]]; then
      result[$name]=skipped
      note[$name]="(not reached)"
    fi
    printf '%-11s %-8s %5ss%s\n' "$name" "${result[$name]}" "${took[$name]:-0}" "${note[$name]:+ ${note[$name]}}"
  done
  where=${current:-the set-up}
  if ! check_tmp && ((status == 0)); then
    status=1 where="the temporary files' check" failed_command="check_tmp" failed_status=1
  fi
  if [[ -n $current ]]; then
    failed_tests_report
  fi
  total=$(seconds_since "$run_start")
  total="$((total / 60))m$(printf '%02d' $((total % 60)))s"
  if ((status == 0)); then
    echo "run-tests.sh: passed in $total"
  elif [[ $where == "the temporary files' check" ]]; then
    echo "run-tests.sh: FAILED in $where (the line above says what) after $total"
  else
    echo "run-tests.sh: FAILED in $where (status $status: $(status_meaning)) after $total"
  fi
  exit "$status"
}
trap summary EXIT

# left_out NAME: whether OSTREL_SKIP_STAGES names the stage.
left_out() {
  local word
  for word in ${OSTREL_SKIP_STAGES:-}; do
    [[ $word == "$1" || ($word == tests && " build unit blackbox " == *" $1 "*) ]] && return 0
  done
  return 1
}
# stage NAME FUNCTION: runs the stage unless it is left out. A failure in it
# ends the script (set -e), and the trap above reports it.
stage() {
  local name=$1
  shift
  if left_out "$name"; then
    printf '\n==== %s: skipped (OSTREL_SKIP_STAGES)\n' "$name"
    result[$name]=skipped
    note[$name]="(OSTREL_SKIP_STAGES)"
    return 0
  fi
  printf '\n==== %s\n' "$name"
  mark_stage "$name"
  current=$name
  stage_start=$(now)
  skip_reason=""
  "$@"
  took[$name]=$(seconds_since "$stage_start")
  if [[ -n $skip_reason ]]; then
    # The stage found that this machine can't run it.
    printf '%s: skipped (%s)\n' "$name" "$skip_reason"
    result[$name]=skipped
    note[$name]="($skip_reason)"
  else
    result[$name]=passed
  fi
  current=""
}

# stage_script PATH: a stage's script must be there and executable.
stage_script() {
  if [ ! -f "$1" ] || [ ! -x "$1" ]; then
    echo "run-tests.sh: $1 is missing or not executable" >&2
    exit 1
  fi
}

# The builds' settings are the presets "gcc" and "clang" of
# CMakePresets.json, and their test selections its test presets; this script
# only names them.
#
# The g++ build: the plain tests, and valgrind's, which can't run a
# sanitizer build.
gcc_build() {
  cmake --preset gcc >/dev/null
  cmake --build --preset gcc -j"$jobs"
  gcc_built=1
}
# The clang build, with ASan and UBSan, the benchmark (so that it keeps
# compiling and is analysed) and the fuzz targets.
clang_build() {
  cmake --preset clang >/dev/null
  cmake --build --preset clang -j"$jobs"
  clang_built=1
}
# A stage that needs a build whose own stage was left out makes it first.
gcc_built=0 clang_built=0
need_gcc_build() {
  if ((!gcc_built)); then gcc_build; fi
}
need_clang_build() {
  if ((!clang_built)); then clang_build; fi
}
# ctest with the test preset NAME.
run_ctest() {
  ctest_dir=$top/build
  [[ $1 != sanitizers ]] || ctest_dir=$top/build-clang
  # The list of failed tests is this run's, not a list left by an earlier one.
  rm -f "$ctest_dir/Testing/Temporary/LastTestsFailed.log"
  ctest --preset "$1" -j"$jobs"
}

format_stage() {
  local sources=()
  # Outside a checkout of its own (a copy inside another repository, say)
  # git lists nothing here: the sources are then found in the tree.
  mapfile -t sources < <(git ls-files '*.cpp' '*.hpp' 2>/dev/null || true)
  if ((${#sources[@]} == 0)); then
    mapfile -t sources < <(find src client tests bench fuzz -name '*.[ch]pp')
  fi
  if ((${#sources[@]} == 0)); then
    echo "run-tests.sh: no C++ source found to check" >&2
    return 1
  fi
  clang-format --dry-run --Werror "${sources[@]}"
  # A header is included by its name alone: a path out of its folder would
  # reach past the include directories that keep each layer to those below.
  if grep -n '^[[:space:]]*#[[:space:]]*include[[:space:]]*"\.\./' "${sources[@]}"; then
    echo 'run-tests.sh: include a header by its name, not by a path with "../"' >&2
    return 1
  fi
}
unit_stage() {
  need_gcc_build
  run_ctest unit
}
blackbox_stage() {
  need_gcc_build
  run_ctest blackbox
}
sanitizers_stage() {
  need_clang_build
  # The lints read only the source tree; the blackbox stage ran them.
  run_ctest sanitizers
}
fuzzing_stage() {
  stage_script fuzz/run-fuzzers.sh
  need_clang_build
  OSTREL_FUZZ_BUILD_DIR="$top/build-clang" OSTREL_JOBS=$jobs bash fuzz/run-fuzzers.sh "$fuzz_seconds"
}
packaging_stage() {
  stage_script packaging/check-packaging.sh
  if [[ ${CI:-} == true || ${OSTREL_INSTALL_TEST:-0} == 1 ]]; then
    # Installing the package changes the host itself: two runs at once take
    # their turn here, and the summary tells how long this one waited.
    mkdir -p /run/lock
    local lock_fd waiting_since
    exec {lock_fd}>/run/lock/ostreld-package-install-test.lock
    if ! flock -n "$lock_fd"; then
      echo "packaging: another run installs the package; waiting for its lock"
      waiting_since=$(now)
      flock "$lock_fd"
      note[packaging]="(of which $(seconds_since "$waiting_since")s waiting for the install test's lock)"
    fi
    bash packaging/check-packaging.sh
    exec {lock_fd}>&-
  else
    bash packaging/check-packaging.sh
  fi
}
# The service under a real systemd: a minimal Debian 12 root, made once by
# mmdebstrap from this machine's apt sources and cached under
# /var/cache/ostreld-tests (OSTREL_TEST_CACHE), booted as a copy with
# systemd-nspawn. The package is built twice into a private directory: the
# tree's version, and a later one (OSTREL_PACKAGE_VERSION) to upgrade to.
# The tests get them as OSTREL_DEB, OSTREL_DEB_NEXT and OSTREL_DEBIAN_ROOT.
booted_stage() {
  stage_script tests/booted/service_test.sh
  local start=$SECONDS debs root_took build_took status reason
  # The library is sourced in shells of their own: it sets traps.
  if ! reason=$(bash -c 'source tests/support/debian_root.sh &&
      { debian_root_probe 2>/dev/null || { echo "$debian_root_probe_reason"; exit 1; }; }'); then
    skip_reason="this machine can't boot a container: $reason"
    return 0
  fi
  debs=$(mktemp -d)
  # The root and the two builds at once; each build works in a directory of
  # its own.
  bash -c 'source tests/support/debian_root.sh && debian_root_ensure && echo "$DEBIAN_ROOT" >"$1/root"' \
    booted "$debs" >"$debs/root.log" 2>&1 &
  local root_job=$!
  bash packaging/build-package.sh "$debs/base" >"$debs/base.log" 2>&1 &
  local base_job=$!
  OSTREL_PACKAGE_VERSION=$(booted_next_version) bash packaging/build-package.sh "$debs/next" >"$debs/next.log" 2>&1 &
  local next_job=$!
  status=0
  wait "$base_job" || { cat "$debs/base.log"; status=1; }
  wait "$next_job" || { cat "$debs/next.log"; status=1; }
  build_took=$((SECONDS - start))
  wait "$root_job" || { cat "$debs/root.log"; status=1; }
  root_took=$((SECONDS - start))
  cat "$debs/root.log"
  if ((status != 0)); then
    rm -rf "$debs"
    return 1
  fi
  export OSTREL_DEB OSTREL_DEB_NEXT OSTREL_DEBIAN_ROOT
  OSTREL_DEB=$(ls "$debs"/base/ostreld_*.deb)
  OSTREL_DEB_NEXT=$(ls "$debs"/next/ostreld_*.deb)
  OSTREL_DEBIAN_ROOT=$(cat "$debs/root")
  echo "booted: the packages $(basename "$OSTREL_DEB") and $(basename "$OSTREL_DEB_NEXT") in ${build_took}s," \
    "the root $OSTREL_DEBIAN_ROOT ready after ${root_took}s"
  local life_start=$SECONDS
  status=0
  bash tests/booted/service_test.sh || status=$?
  echo "booted: the service's life took $((SECONDS - life_start))s"
  if ((status == 77)); then
    skip_reason="tests/booted/service_test.sh skipped"
    status=0
  fi
  # The fleet over SSH into booted containers, with the same OSTREL_DEB, on
  # a root of its own (openssh-server brings procps, which
  # OSTREL_DEBIAN_ROOT must not hold). It runs whatever the life gave.
  local fleet_start=$SECONDS fleet_status=0
  bash tests/fleet/fleet_test.sh || fleet_status=$?
  echo "booted: the fleet took $((SECONDS - fleet_start))s"
  if ((fleet_status == 77)); then
    skip_reason="tests/fleet/fleet_test.sh skipped"
  elif ((fleet_status != 0 && status == 0)); then
    status=$fleet_status
  fi
  rm -rf "$debs"
  echo "booted: the stage took $((SECONDS - start))s"
  return "$status"
}
# The version of the package to upgrade to: the changelog's, one more in
# its last number.
booted_next_version() {
  dpkg-parsechangelog -S Version | awk -F. -v OFS=. '{ $NF = $NF + 1; print }'
}
analysis_stage() {
  stage_script scripts/static-analysis.sh
  # It reads the clang build's compile database and leaves the tree alone;
  # without the clang stage, configuring the tree makes that database.
  if ((!clang_built)); then cmake --preset clang >/dev/null; fi
  OSTREL_JOBS=$jobs bash scripts/static-analysis.sh build-clang
}

# The package groups of scripts/install-deps.sh that each stage needs; the
# run installs those of the stages it keeps, and all four when it keeps
# every stage. A stage that makes a build itself needs the build's groups.
# Beyond the test group, the tests of blackbox and sanitizers use the
# package group's sudo (sudo end to end) and systemd (journald), and the
# booted stage's fleet the test group's ssh and ip.
declare -A stage_groups=(
  [format]="test" [build]="build test" [unit]="build test" [blackbox]="build test package"
  [clang]="build test" [sanitizers]="build test package" [fuzzing]="build test"
  [packaging]="build test package" [booted]="build test package booted" [analysis]="build test"
)
needed_groups=()
for group in build test package booted; do
  for name in "${stages[@]}"; do
    if ! left_out "$name" && [[ " ${stage_groups[$name]} " == *" $group "* ]]; then
      needed_groups+=("$group")
      break
    fi
  done
done
printf '==== dependencies (%s)\n' "${needed_groups[*]:-none: every stage is left out}"
if ((${#needed_groups[@]} > 0)); then
  bash scripts/install-deps.sh "${needed_groups[@]}"
fi
watch_tmp

stage format format_stage
stage build gcc_build
stage unit unit_stage
stage blackbox blackbox_stage
stage clang clang_build
stage sanitizers sanitizers_stage
stage fuzzing fuzzing_stage
stage packaging packaging_stage
stage booted booted_stage
stage analysis analysis_stage
