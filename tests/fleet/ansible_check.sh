#!/bin/bash
# Checks the Ansible role and playbooks under PLAYBOOK_DIR.
#
#   ansible_check.sh syntax PLAYBOOK_DIR   ansible-playbook --syntax-check
#   ansible_check.sh lint PLAYBOOK_DIR     ansible-lint, production profile
#
# Exits 77, "skipped", when the tool is missing.
set -euo pipefail

# shellcheck source=../support/shell_test.sh
source "$(dirname "${BASH_SOURCE[0]}")/../support/shell_test.sh"

[[ $# -eq 2 && ($1 == syntax || $1 == lint) ]] || {
  echo "usage: $0 syntax|lint PLAYBOOK_DIR" >&2
  exit 2
}
mode=$1
playbooks=$(readlink -f "$2")
work=$(temp_dir ansible-check)
trap 'rm -rf "$work"' EXIT
# shellcheck source=playbook_run.sh
source "$(dirname "${BASH_SOURCE[0]}")/playbook_run.sh"

if [[ $mode == syntax ]]; then
  command -v ansible-playbook >/dev/null || skip "ansible-playbook is missing"
  # The implicit localhost is all a syntax check needs.
  status=0
  (cd "$work" && ansible-playbook --syntax-check "$playbooks"/*.yml) >"$work/syntax.out" 2>&1 || status=$?
  grep -v "WARNING\]: \|the implicit localhost" "$work/syntax.out" || true
  exit "$status"
fi

command -v ansible-lint >/dev/null || skip "ansible-lint is missing"
# The shipped files themselves, in place. ansible-lint lints the files git
# knows when the tree is a checkout, and wants no network (--offline); its
# cache goes to this test's own HOME.
top=$(git -C "$playbooks" rev-parse --show-toplevel 2>/dev/null || dirname "$playbooks")
target=$(realpath --relative-to="$top" "$playbooks")
status=0
(cd "$top" && HOME="$work" ansible-lint -vv --offline --nocolor --profile production "$target") \
  >"$work/lint.out" 2>&1 || status=$?
grep -v '^DEBUG \|^INFO ' "$work/lint.out" || true
((status == 0)) || exit "$status"
# A lint that looked at none of them would pass too.
for file in site.yml upgrade.yml status.yml roles/ostreld/tasks/main.yml; do
  grep -q "Examining $target/$file of type " "$work/lint.out" ||
    fail "ansible-lint did not lint $target/$file: $(cat "$work/lint.out")"
done
