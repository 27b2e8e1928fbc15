#!/usr/bin/env bash
# scripts/serve as README has a user run it, in both modes, stopped by the signals a terminal, a
# timeout or an impatient user sends: the deck answers at both URLs, the request log holds the
# user's requests and no other, and once it has stopped no process and no file of it is left.
#   serve_test.sh PROGRAM
. "$(dirname "${BASH_SOURCE[0]}")/../support/harness.sh"
program=$1
. "$root/scripts/servers.sh"
scratch
serve_pid= number=0
at_exit '[ -n "$serve_pid" ] && kill "$serve_pid" 2>/dev/null'
env -i "$program" </dev/null >"$dir/deck"

# Each scripts/serve in a process group of its own, as a terminal's foreground job is (and
# without job control its SIGINT would be ignored).
set -m
# A terminal's Ctrl-C (^C) signals the whole group; kill and timeout signal the script alone.
signal() {
  if [ "$1" = ^C ]; then kill -INT -- "-$serve_pid"; else kill -"$1" "$serve_pid"; fi
}
# name|mode|signals sent one right after the other
cases=(
  "Ctrl-C|cgi|^C"
  "two Ctrl-C|cgi|^C ^C"
  "timeout, then Ctrl-C|cgi|TERM ^C"
  "three TERM|fastcgi|TERM TERM TERM"
  "Ctrl-C|fastcgi|^C"
  "hang-up, then two SIGINT|fastcgi|HUP INT INT"
)
for case in "${cases[@]}"; do
  IFS='|' read -r name mode signals <<<"$case"
  label="$mode, $name"
  # Files of this case's own: nothing a case before left running can write into them.
  out=$dir/out.$((++number)) log=$dir/log.$number
  port=$(free_port)
  tmp=$dir/tmp
  mkdir -p "$tmp"
  args=("$port")
  [ "$mode" = fastcgi ] && args=(--fastcgi "$port")
  WAPDECK_CGI=$program TMPDIR=$tmp "$root/scripts/serve" "${args[@]}" >"$out" 2>"$log" &
  serve_pid=$!
  for _ in $(seq 100); do grep -q '^Ctrl-C stops' "$out" && break; kill -0 "$serve_pid" 2>/dev/null || break; sleep 0.1; done
  if ! grep -q '^Ctrl-C stops' "$out"; then
    fail "$label: scripts/serve did not start: $(cat "$out" "$log")"
    kill "$serve_pid" 2>/dev/null; wait "$serve_pid"; serve_pid=
    rm -rf "$tmp"
    continue
  fi
  # The request log's lines are lighttpd's access log, from the client's address; the responder's
  # own lines (its start line, say) share the terminal.
  requests() { grep '^127\.0\.0\.1 ' "$log"; }
  requests >/dev/null && fail "$label: the request log holds lines before any request: $(requests | head -3)"
  for path in /cgi-bin/wapdeck.cgi/main /; do
    grep -qF "  http://127.0.0.1:$port$path" "$out" || fail "$label: no URL for $path printed"
    curl -s -o "$dir/got" "http://127.0.0.1:$port$path"
    cmp -s "$dir/got" "$dir/deck" || fail "$label: $path did not answer with the deck"
  done
  # README's way to look at the served deck: the cards as from the program's own output.
  cmp -s <("$root/scripts/handset" "http://127.0.0.1:$port/" | tail -n +2) \
    <("$root/scripts/handset" <"$dir/deck") || fail "$label: scripts/handset shows the served deck otherwise"
  # lighttpd, and under FastCGI the responder it started.
  children=$(cat "/proc/$serve_pid/task/$serve_pid/children" 2>/dev/null)
  for child in $children; do children+=" $(cat "/proc/$child/task/$child/children" 2>/dev/null)"; done
  # lighttpd writes the log line once it has answered.
  for _ in $(seq 50); do [ "$(requests | grep -c .)" -ge 3 ] && break; sleep 0.1; done
  [ "$(requests | grep -c .)" = 3 ] && requests | grep -q '"GET /cgi-bin/wapdeck.cgi/main ' &&
    [ "$(requests | grep -c '"GET / ')" = 2 ] ||
    fail "$label: the request log is not the three requests: $(cat "$log")"
  for sig in $signals; do signal "$sig"; done
  wait "$serve_pid"
  status=$?
  serve_pid=
  [ "$status" = 0 ] || fail "$label: scripts/serve exited $status"
  for child in $children; do
    kill -0 "$child" 2>/dev/null && fail "$label: process $child ($(cat "/proc/$child/comm" 2>/dev/null)) outlived scripts/serve"
  done
  left=$(ls -A "$tmp")
  [ -z "$left" ] || fail "$label: left behind in TMPDIR: $left"
  rm -rf "$tmp"
  echo "serve, $label: answered, three requests logged, stopped clean"
done
checks_passed "serve: all checks passed"
