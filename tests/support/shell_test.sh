# shellcheck shell=bash
# Sourced by the shell tests: how they end when they can't run or fail.
# ctest counts exit status 77 as "skipped" (SKIP_RETURN_CODE).

skip() {
  echo "skipped: $*"
  exit 77
}

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
