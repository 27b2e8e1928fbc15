#!/usr/bin/env bash
# The systemd units of deploy/systemd, checked without a running systemd: systemd-analyze finds
# nothing to say about them, and the responder, started as the units start it and serving nginx
# under strace, makes no system call that the service's filter would refuse and breaks none of
# its other restrictions that a trace can show.
#   systemd_units_test.sh PROGRAM
. "$(dirname "${BASH_SOURCE[0]}")/../support/harness.sh"
program=$1
. "$root/scripts/servers.sh"
units=$root/deploy/systemd

scratch 755
at_exit 'stop_servers "$dir"'

# systemd-analyze checks that ExecStart names an executable: point it at the one built. It warns
# about unknown keys and bad values yet exits 0, so any word from it is a failure.
mkdir "$dir/units"
cp "$units/wapdeck.socket" "$dir/units/"
sed "s|/usr/lib/cgi-bin/wapdeck.cgi|$program|" "$units/wapdeck.service" >"$dir/units/wapdeck.service"
if ! systemd-analyze verify "$dir/units/wapdeck.socket" "$dir/units/wapdeck.service" >"$dir/verify" 2>&1 ||
  [ -s "$dir/verify" ]; then
  fail "systemd-analyze verify: $(cat "$dir/verify")"
fi
echo "units: $(systemd-analyze security --offline=true "$dir/units/wapdeck.service" 2>/dev/null | tail -1)"

# The system calls the service allows: its SystemCallFilter= lines in order, an allow list
# first, then sets taken away ("~").
expand() {  # the calls of the names and @sets given, sets expanded
  local name
  for name in "$@"; do
    if [[ $name == @* ]]; then
      expand $(systemd-analyze syscall-filter "$name" | sed -n 's/^    \([^#].*\)/\1/p')
    else
      echo "$name"
    fi
  done
}
allowed=$dir/allowed
: >"$allowed"
while read -r filter; do
  if [[ $filter == ~* ]]; then
    expand ${filter#\~} | sort -u >"$dir/denied"
    sort -u "$allowed" | comm -23 - "$dir/denied" >"$dir/left"
    mv "$dir/left" "$allowed"
  else
    expand $filter >>"$allowed"
  fi
done < <(unit_values "$units/wapdeck.service" SystemCallFilter)
sort -u -o "$allowed" "$allowed"
[ -s "$allowed" ] || fail "the service sets no SystemCallFilter"

# Started as the units start it, traced from before systemd-socket-activate runs it (attached, so
# that it keeps the process id LISTEN_PID names), with workers, so that the supervisor's calls are
# seen too, through requests and a SIGTERM.
port=$(free_port)
WAPDECK_WORKERS=2 start_responder_systemd "$program" "$dir" || { echo "FAIL: no socket"; exit 1; }
responder=$(cat "$dir/responder")
strace -f -qq -o "$dir/trace" -p "$responder" &
tracer=$!
for _ in $(seq 100); do grep -q 'TracerPid:[[:space:]]*[1-9]' "/proc/$responder/status" && break; sleep 0.1; done
upstream=$(sed "s|/run/|$dir/|" "$root/deploy/nginx/wapdeck-fastcgi-upstream.conf")
fragment=$(sed "s|include fastcgi_params;|include /etc/nginx/fastcgi_params;|" \
  "$root/deploy/nginx/wapdeck-fastcgi.conf")
run_nginx "$port" "$dir" "$upstream" "$fragment" || fail "nginx did not start"
env -i "$program" </dev/null >"$dir/deck"
seq 100 | xargs -P8 -I{} curl -sS -o "$dir/answer{}" "http://127.0.0.1:$port/cgi-bin/wapdeck.cgi/main"
for answer in "$dir"/answer*; do cmp -s "$answer" "$dir/deck" || fail "$(basename "$answer") differs from the deck"; done
kill -TERM "$responder"
for _ in $(seq 100); do kill -0 "$responder" 2>/dev/null || break; sleep 0.1; done
kill -0 "$responder" 2>/dev/null && fail "the responder still runs 10 s after SIGTERM"
wait "$responder" || fail "the responder exited with status $? after SIGTERM"
wait "$tracer"  # it ends with the last traced process

# The responder's calls start with its exec (before it, systemd-socket-activate and setpriv do
# what systemd does itself). strace names calls by the kernel's names, as the filter does.
sed -n '/execve("[^"]*wapdeck\.cgi"/,$p' "$dir/trace" >"$dir/responder.trace"
calls=$(sed -n 's/^[0-9]* *\([a-z0-9_]*\)(.*/\1/p' "$dir/responder.trace" | sort -u)
[ -n "$calls" ] || fail "no system call traced"
for call in $calls; do grep -qx "$call" "$allowed" || fail "the filter refuses $call: $(grep -m1 " $call(" "$dir/responder.trace")"; done
# MemoryDenyWriteExecute: no mapping both writable and executable.
grep -E '^[0-9]+ +(mmap|mprotect|pkey_mprotect)\(.*PROT_WRITE' "$dir/responder.trace" | grep PROT_EXEC &&
  fail "a mapping both writable and executable"
# RestrictAddressFamilies: the responder opens no socket of another family than those allowed.
families=$(unit_values "$units/wapdeck.service" RestrictAddressFamilies)
while read -r family; do
  [[ " $families " == *" $family "* ]] || fail "a socket of family $family"
done < <(sed -n 's/^[0-9]* *socket(\([A-Z0-9_]*\),.*/\1/p' "$dir/responder.trace" | sort -u)
echo "units: $(wc -w <<<"$calls") distinct system calls traced, $(wc -l <"$allowed") allowed"

if [ "$failures" -gt 0 ]; then echo "units: $failures checks failed"; exit 1; fi
echo "units: all checks passed"
