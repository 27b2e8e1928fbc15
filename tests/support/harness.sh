# What every test script begins with. Sourced first, from the script's own folder:
#   . "$(dirname "${BASH_SOURCE[0]}")/../support/harness.sh"     (or ../../ from tests/integration)
# It sets the shell's strict options and gives:
#   root                    the top of the source tree
#   fail MESSAGE...         prints "FAIL: MESSAGE" (after $fail_prefix, if set) and counts it in
#                           $failures; the tests' CTest entries fail on any "FAIL:" line
#   set_up_failed MESSAGE   the test's own set-up failed: says so, naming the step, and exits 1
#   scratch [MODE]          makes $dir, a private folder (chmod MODE, for servers that run as
#                           another user), removed at exit after the commands given to at_exit
#   at_exit COMMAND         runs COMMAND (a shell string) at exit, in the order given, before $dir
#                           goes
#   record NAME COMMAND...  keeps what COMMAND lists now, for added to compare with
#   added NAME COMMAND...   the lines COMMAND lists now that it did not list at record: a verdict
#                           on what the test did, whatever the machine held before
#   at_once COMMAND SCENARIO...
#                           runs COMMAND SCENARIO for each scenario side by side, then prints what
#                           each said, in order, and fails each that did not end with
#                           "SCENARIO: all checks passed", quoting its own FAIL lines
#   checks_passed SUMMARY   exits 1 if a check failed, else prints SUMMARY
set -uo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
failures=0
fail_prefix=

fail() {
  echo "FAIL: ${fail_prefix:+$fail_prefix: }$*"
  failures=$((failures + 1))
}

set_up_failed() {
  echo "FAIL: set-up: ${fail_prefix:+$fail_prefix: }$*"
  exit 1
}

exit_commands=() scratch_dir=
at_exit() { exit_commands+=("$1"); }
leave() {
  local command
  for command in "${exit_commands[@]}"; do eval "$command"; done
  if [ -n "$scratch_dir" ]; then rm -rf "$scratch_dir"; fi
}
trap leave EXIT

scratch() {
  dir=$(mktemp -d) || set_up_failed "no private folder (mktemp -d)"
  scratch_dir=$dir
  if [ $# -gt 0 ]; then chmod "$1" "$dir"; fi
}

record() {
  local name=$1
  shift
  "$@" 2>/dev/null | sort -u >"$dir/$name.before"
}

added() {
  local name=$1
  shift
  "$@" 2>/dev/null | sort -u | comm -13 "$dir/$name.before" -
}

at_once() {
  local command=$1 scenario pids=() status out lines
  shift
  for scenario in "$@"; do
    "$command" "$scenario" >"$dir/$scenario.out" 2>&1 &
    pids+=($!)
  done
  for scenario in "$@"; do
    wait "${pids[0]}"
    status=$?
    pids=("${pids[@]:1}")
    out=$dir/$scenario.out
    cat "$out"
    [ "$status" -eq 0 ] && grep -q "^$scenario: all checks passed$" "$out" && continue
    lines=$(sed -n "s/^FAIL: \(set-up: \)\{0,1\}\($scenario: \)\{0,1\}//p" "$out" |
      awk 'NR > 1 { printf "; " } { printf "%s", $0 }')
    if grep -q '^FAIL: set-up' "$out"; then
      fail "$scenario: the test's own set-up failed, the product was not tried: $lines"
    else
      fail "$scenario: ${lines:-it ended (status $status) before its last check: $(tail -1 "$out")}"
    fi
  done
}

checks_passed() {
  [ "$failures" -eq 0 ] || exit 1
  echo "$*"
}
