#!/usr/bin/env bash
# A few requests of the program under valgrind's memcheck: no error and no leak.
#   memcheck_test.sh PROGRAM
. "$(dirname "${BASH_SOURCE[0]}")/support/harness.sh"
program=$1
scratch
run() {  # run NAME BODY VAR=VALUE...
  local name=$1 body=$2
  shift 2
  printf '%s' "$body" | env -i "$@" valgrind -q --error-exitcode=99 --leak-check=full \
    --show-leak-kinds=all --errors-for-leak-kinds=all "$program" >"$dir/out" 2>"$dir/log"
  local status=$?
  if [ "$status" -ne 0 ] || [ -s "$dir/log" ] || ! grep -q '</wml>' "$dir/out"; then
    fail "$name: exit $status"; cat "$dir/log"
  else
    echo "ok: $name"
  fi
}
run "GET" "" SERVER_PROTOCOL=HTTP/1.1 REQUEST_METHOD=GET PATH_INFO=/main
run "POST with a body" "0123456789" SERVER_PROTOCOL=HTTP/1.0 REQUEST_METHOD=POST \
  PATH_INFO=/x/main CONTENT_LENGTH=10
run "short body" "abc" SERVER_PROTOCOL=HTTP/1.1 REQUEST_METHOD=POST CONTENT_LENGTH=2147483647
run "no variables" ""
[ "$failures" -eq 0 ]
