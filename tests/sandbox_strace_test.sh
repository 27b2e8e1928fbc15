#!/usr/bin/env bash
# The built program under strace: it installs its filter before it reads a byte of its input, and
# when the kernel refuses the filter (strace makes the call fail as an old kernel or a policy
# would), it answers 500 and logs it on standard error without having read anything.
#   sandbox_strace_test.sh PROGRAM
. "$(dirname "${BASH_SOURCE[0]}")/support/harness.sh"
program=$1
scratch

request() {  # request STRACE-OPTION...: a POST with a body, its answer in $dir/out
  printf 'body' | env -i SERVER_PROTOCOL=HTTP/1.1 REQUEST_METHOD=POST PATH_INFO=/main \
    CONTENT_LENGTH=4 strace -o "$dir/trace" -e trace=prctl,seccomp,read "$@" "$program" \
    >"$dir/out" 2>"$dir/err"
}

request
status=$?
filter=$(grep -n 'seccomp(SECCOMP_SET_MODE_FILTER' "$dir/trace" | head -1 | cut -d: -f1)
first_read=$(grep -n '^read(0,' "$dir/trace" | head -1 | cut -d: -f1)
if [ "$status" -ne 0 ] || ! grep -q '</wml>' "$dir/out"; then
  fail "the sandboxed request: exit $status"
elif [ -z "$filter" ] || [ -z "$first_read" ] || [ "$filter" -ge "$first_read" ]; then
  fail "the filter must come before the first read of the input"
  cat "$dir/trace"
elif ! grep -q 'read(0, "body", 4) *= 4' "$dir/trace" || grep -q SIGSYS "$dir/trace"; then
  fail "the body is read under the filter, and nothing is killed"
  cat "$dir/trace"
else
  echo "ok: filter installed at line $filter, input first read at line $first_read"
fi

# Each refusal the kernel can give, at each of the two steps.
for refusal in seccomp:ENOSYS:"Function not implemented" seccomp:EINVAL:"Invalid argument" \
  seccomp:EACCES:"Permission denied" prctl:EPERM:"Operation not permitted"; do
  IFS=: read -r call error text <<<"$refusal"
  request -e inject="$call:error=$error"
  status=$?
  expected="Status: 500 Cannot install the sandbox: $text"
  if [ "$status" -ne 0 ] || [ "$(head -1 "$dir/out")" != "$expected"$'\r' ]; then
    fail "$call refused with $error: exit $status, answer: $(head -1 "$dir/out")"
  elif ! grep -qF "500 answer to POST /main: ESystemError: Cannot install the sandbox: $text" "$dir/err"; then
    fail "$call refused with $error: no log line on standard error: $(cat "$dir/err")"
  elif grep -q '^read(0,' "$dir/trace"; then
    fail "$call refused with $error: the input was read outside the sandbox"
  else
    echo "ok: $call refused with $error gives the 500 answer and its log line, nothing read"
  fi
done
[ "$failures" -eq 0 ]
