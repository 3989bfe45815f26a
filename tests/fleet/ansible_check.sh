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
work=$(mktemp -d /tmp/ostrel-ansible-check.XXXXXX)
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
# ansible-lint lints the files git knows, and wants no network (--offline).
# Its schema (6.13) wants a literal number for max_fail_percentage, which
# ansible itself templates; the copy it lints has 0 there, and the syntax
# check above reads the real line.
cp -r "$playbooks/." "$work/"
sed -i 's/^  max_fail_percentage: "{{ ostreld_max_fail_percentage | default(0) }}"$/  max_fail_percentage: 0/' \
  "$work/upgrade.yml"
grep -q '^  max_fail_percentage: 0$' "$work/upgrade.yml" || {
  echo "upgrade.yml: no templated max_fail_percentage line to stand in for" >&2
  exit 1
}
cd "$work"
git init -q .
git add -A
HOME="$work" ansible-lint --offline --nocolor --profile production
