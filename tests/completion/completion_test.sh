#!/usr/bin/env bash
# Runs the shipped bash completion scripts in plain bash, as bash itself calls
# them: COMP_WORDS split the way bash splits a command line (at blanks, and at
# "=" into a word of its own), COMP_CWORD the last word. Each row gives a
# command line and the candidates it must get, in a directory with known
# files. Then it checks that every long option the programs' help texts list
# is offered, so an option added to a program is not left out here.
#
#   completion_test.sh COMPLETION_DIR OSTRELCTL OSTRELD
set -uo pipefail
completion_dir=$(realpath "$1")
ostrelctl=$(realpath "$2")
ostreld=$(realpath "$3")

source "$completion_dir/ostrelctl" || exit 1
source "$completion_dir/ostreld" || exit 1

# shellcheck source=../support/shell_test.sh
source "$(dirname "${BASH_SOURCE[0]}")/../support/shell_test.sh"
work=$(temp_dir completion) || exit 1
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
mkdir conf.d state-a state-b
touch ostreld.conf report.txt 'other file' state-a/inner.txt

failures=0

# complete_line LINE: runs the completion for LINE (the cursor at its end)
# and prints the candidates, sorted, one a line.
complete_line() {
  local line=$1 word part
  COMP_WORDS=()
  for word in $line; do
    # bash makes "=" a word of its own, as COMP_WORDBREAKS holds it.
    if [[ $COMP_WORDBREAKS == *=* ]]; then
      while [[ $word == *=* ]]; do
        part=${word%%=*}
        [[ -n $part ]] && COMP_WORDS+=("$part")
        COMP_WORDS+=("=")
        word=${word#*=}
      done
      [[ -n $word ]] && COMP_WORDS+=("$word")
    else
      COMP_WORDS+=("$word")
    fi
  done
  [[ $line == *' ' ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMP_LINE=$line
  COMP_POINT=${#line}
  COMPREPLY=()
  local function
  function=$(complete -p "${COMP_WORDS[0]}" | sed -n 's/.*-F \([^ ]*\) .*/\1/p')
  "$function" "${COMP_WORDS[0]}" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
  ((${#COMPREPLY[@]} == 0)) || printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort
}

# check LINE EXPECTED: EXPECTED holds the candidates separated by "|", or is
# empty for none.
check() {
  local line=$1 expected got
  expected=$(tr '|' '\n' <<<"$2" | sed '/^$/d' | LC_ALL=C sort)
  got=$(complete_line "$line")
  if [[ $got == "$expected" ]]; then
    echo "ok: '$line'"
  else
    echo "FAILED: '$line'"
    echo "  expected: $(tr '\n' '|' <<<"$expected")"
    echo "  got:      $(tr '\n' '|' <<<"$got")"
    ((failures++))
  fi
}

files='conf.d|ostreld.conf|other file|report.txt|state-a|state-b'

# ostrelctl: commands, options by context, file names for PATH and --key-file.
check 'ostrelctl ' 'cancel|metrics|queue|send|status|upgrade|wait'
check 'ostrelctl st' 'status'
check 'ostrelctl --nowait u' 'upgrade'
check 'ostrelctl --' '--help|--version|--key-file=|--state-dir=|--nowait|--wait|--timeout=|--json|--id=|--serial=|--path=|--output='
check 'ostrelctl -' '-h|-V|--help|--version|--key-file=|--state-dir=|--nowait|--wait|--timeout=|--json|--id=|--serial=|--path=|--output='
check 'ostrelctl upgrade ' "$files"
check 'ostrelctl upgrade re' 'report.txt'
check 'ostrelctl upgrade state-a/' 'state-a/inner.txt'
check 'ostrelctl upgrade --wait --timeout 60 o' 'ostreld.conf|other file'
check 'ostrelctl upgrade --wait --timeout=60 r' 'report.txt'
check 'ostrelctl --wait upgrade report.txt ' ''
check 'ostrelctl upgrade --' '--wait|--timeout=|--json|--nowait|--key-file=|--state-dir='
check 'ostrelctl upgrade --wait --j' '--json'
check 'ostrelctl upgrade -- ' "$files"
check 'ostrelctl upgrade -- --' ''
check 'ostrelctl status --' '--json|--key-file=|--state-dir='
check 'ostrelctl status ' ''
check 'ostrelctl metrics --' '--output=|--key-file=|--state-dir='
check 'ostrelctl metrics --output=re' 'report.txt'
check 'ostrelctl metrics ' ''
check 'ostrelctl send --' '--nowait|--key-file='
check 'ostrelctl send ' ''
check 'ostrelctl send 5 ' ''
check 'ostrelctl --key-file ' "$files"
check 'ostrelctl --key-file o' 'ostreld.conf|other file'
check 'ostrelctl --key-file=' "$files"
check 'ostrelctl --key-file=re' 'report.txt'
check 'ostrelctl --key=re' 'report.txt'
check 'ostrelctl --key-file ostreld.conf ' 'cancel|metrics|queue|send|status|upgrade|wait'
check 'ostrelctl q' 'queue'
check 'ostrelctl queue --' '--json|--key-file='
check 'ostrelctl queue ' ''
check 'ostrelctl cancel --' '--json|--key-file=|--state-dir='
check 'ostrelctl cancel ' ''
check 'ostrelctl wait --' '--id=|--serial=|--path=|--timeout=|--json|--key-file=|--state-dir='
check 'ostrelctl wait --id ' ''
check 'ostrelctl wait --id=ctl-1 --path re' 'report.txt'
check 'ostrelctl wait --id ctl-1 --pa=re' 'report.txt'
check 'ostrelctl wait --serial 3 ' ''
check 'ostrelctl --key-file ostreld.conf upgrade r' 'report.txt'
check 'ostrelctl --key-file=ostreld.conf upgrade r' 'report.txt'
check 'ostrelctl --state-dir ' 'conf.d|state-a|state-b'
check 'ostrelctl --state-dir=st' 'state-a|state-b'
check 'ostrelctl --st st' 'state-a|state-b'
check 'ostrelctl status --state-dir st' 'state-a|state-b'
check 'ostrelctl upgrade --wait --timeout ' ''

# ostreld: options; a FILE after -c, -t, -l, -p and their long names.
check 'ostreld -' '-c|-t|-l|-d|-p|-h|--conf-file=|--test-conf=|--log-file=|--pid-file=|--daemon|--help|--version'
check 'ostreld --' '--conf-file=|--test-conf=|--log-file=|--pid-file=|--daemon|--help|--version'
check 'ostreld --c' '--conf-file='
check 'ostreld --conf_' '--conf_file='
check 'ostreld --pid' '--pid-file='
check 'ostreld --ver' '--version'
check 'ostreld -c ' "$files"
check 'ostreld -c o' 'ostreld.conf|other file'
check 'ostreld -t ' "$files"
check 'ostreld -l re' 'report.txt'
check 'ostreld -d -p ' "$files"
check 'ostreld -dp ' "$files"
check 'ostreld -d ' ''
check 'ostreld -c ostreld.conf ' ''
check 'ostreld -c ostreld.conf -' '-c|-t|-l|-d|-p|-h|--conf-file=|--test-conf=|--log-file=|--pid-file=|--daemon|--help|--version'
check 'ostreld -c -l ' ''
check 'ostreld --conf-file ' "$files"
check 'ostreld --conf_file o' 'ostreld.conf|other file'
check 'ostreld --conf ' "$files"
check 'ostreld --test-conf=o' 'ostreld.conf|other file'
check 'ostreld --log_file=' "$files"
check 'ostreld --pid-file=state-a/' 'state-a/inner.txt'
check 'ostreld --daemon ' ''

# Where "=" does not break words, the reply keeps the option before it.
(
  failures=0
  COMP_WORDBREAKS=${COMP_WORDBREAKS//=/}
  check 'ostrelctl --key-file=re' '--key-file=report.txt'
  check 'ostreld --log-file=re' '--log-file=report.txt'
  exit "$failures"
) || failures=$((failures + $?))

# Every long option in the help texts is offered: ostrelctl's after "--",
# ostreld's (the underscored names of its fixed usage text) after its first
# letters.
offered=$(complete_line 'ostrelctl --')
listed=$("$ostrelctl" --help | grep -o -- '--[a-z][a-z-]*' | sort -u)
[[ -n $listed ]] || {
  echo "FAILED: ostrelctl --help lists no long option"
  ((failures++))
}
for option in $listed; do
  if grep -qxE -- "$option=?" <<<"$offered"; then
    echo "ok: ostrelctl $option is offered"
  else
    echo "FAILED: ostrelctl --help lists $option, the completion does not offer it"
    ((failures++))
  fi
done
listed=$("$ostreld" -h | grep -o -- '--[a-z][a-z_]*' | sort -u)
[[ -n $listed ]] || {
  echo "FAILED: ostreld -h lists no long option"
  ((failures++))
}
for option in $listed; do
  if grep -qxE -- "$option=?" <<<"$(complete_line "ostreld $option")"; then
    echo "ok: ostreld $option is offered"
  else
    echo "FAILED: ostreld -h lists $option, the completion does not offer it"
    ((failures++))
  fi
done

if ((failures > 0)); then
  echo "$failures completion check(s) failed"
  exit 1
fi
echo "all completion checks passed"
