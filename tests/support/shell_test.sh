# shellcheck shell=bash
# Sourced by the shell tests: how they end when they can't run or fail, where
# they put their files and how long they wait.
# ctest counts exit status 77 as "skipped" (SKIP_RETURN_CODE).

skip() {
  echo "skipped: $*"
  exit 77
}

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# temp_dir NAME: makes a directory of the test's own, ostrel-NAME.XXXXXX
# under $TMPDIR (else /tmp), and prints its path; the test removes it at its
# end. No test takes a fixed name in a shared directory. The C++ tests have
# the same in tests/support/temp_directory.hpp.
temp_dir() {
  mktemp -d -t "ostrel-$1.XXXXXX" || fail "can not make a temporary directory"
}

# How long a test waits for what must come (a daemon, its system log, a host)
# before it fails: it only keeps a broken test from hanging and is never a
# speed requirement, so it is generous. The C++ tests' wait_limit
# (tests/support/wait_limit.hpp) is the same. A test that needs longer passes
# a multiple of it to wait_until and says what it waits for.
wait_limit_seconds=60

# poll_until [--seconds N] COMMAND...: runs COMMAND every 0.05 s until it
# succeeds (status 0) or wait_limit_seconds (or N) have passed (status 1).
# COMMAND may itself fail the test early (a daemon that ended, say).
poll_until() {
  local limit=$wait_limit_seconds
  if [[ $1 == --seconds ]]; then
    limit=$2
    shift 2
  fi
  local deadline=$((SECONDS + limit))
  until "$@"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.05
  done
}

# wait_until [--seconds N] WHAT COMMAND...: poll_until, and a failure saying
# "waited Ns for WHAT" when COMMAND never succeeded.
wait_until() {
  local limit=(--seconds "$wait_limit_seconds")
  if [[ $1 == --seconds ]]; then
    limit=(--seconds "$2")
    shift 2
  fi
  local what=$1
  shift
  poll_until "${limit[@]}" "$@" || fail "waited ${limit[1]}s for $what"
}
