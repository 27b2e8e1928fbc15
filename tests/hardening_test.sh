#!/usr/bin/env bash
# The hardening of the built program, read off its ELF file.
#   hardening_test.sh PROGRAM COMPILE_COMMANDS
. "$(dirname "${BASH_SOURCE[0]}")/support/harness.sh"
program=$1 commands=$2
check() {  # check WHAT COMMAND...: the command must succeed
  local what=$1
  shift
  if "$@" >/dev/null 2>&1; then echo "ok: $what"; else fail "$what"; fi
}

header=$(readelf -hW "$program")
dynamic=$(readelf -dW "$program")
segments=$(readelf -lW "$program")
switches=$(readelf -p .GCC.command.line "$program" 2>/dev/null | grep 'GNU C')

check "position independent (ELF type DYN, flagged PIE)" \
  bash -c 'grep -q "Type:[[:space:]]*DYN" <<<"$1" && grep -q "FLAGS_1.*PIE" <<<"$2"' _ "$header" "$dynamic"
check "full RELRO (a GNU_RELRO segment and BIND_NOW)" \
  bash -c 'grep -q GNU_RELRO <<<"$1" && grep -q "BIND_NOW" <<<"$2"' _ "$segments" "$dynamic"
check "non-executable stack" bash -c 'grep -E "GNU_STACK" <<<"$1" | grep -qvE "RWE"' _ "$segments"
check "stack protector linked in" bash -c 'readelf -sW "$1" | grep -q " __stack_chk_fail$"' _ "$program"
[ -n "$switches" ] || fail "no compiler command line recorded in the ELF"
for flag in -fstack-protector-strong -fstack-clash-protection -fcf-protection=full; do
  check "every recorded compilation used $flag" bash -c '! grep -v -- "$2" <<<"$1"' _ "$switches" "$flag"
done
check "indirect branch targets marked (main begins with endbr64)" \
  bash -c 'objdump -d --disassemble=main "$1" | grep -A1 "<main>:" | grep -q endbr64' _ "$program"
# The preprocessor's flags leave no trace in the ELF; the compile database shows them.
check "every compilation fortified (-D_FORTIFY_SOURCE=3)" \
  bash -c '! grep "\"command\"" "$1" | grep -E "/(app|gateway|module|web)/" | grep -v -- "-D_FORTIFY_SOURCE=3"' _ "$commands"
[ "$failures" -eq 0 ] || exit 1
