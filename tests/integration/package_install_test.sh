#!/usr/bin/env bash
# The Debian package installed as an administrator would, on a throw-away copy of this machine:
# a private mount, PID and network namespace with an overlay over / and a chroot into it, so the
# host's own system is never touched and only the namespace's loopback carries traffic. Each
# server is started its Debian way, then the steps that README.Debian gives for it are run as
# written; the deck must answer with an exact Content-Length over HTTP/1.1 and HTTP/1.0. systemd
# does not run there: Apache and nginx must answer through CGI, then through the FastCGI
# responder once it listens on the socket as the installed units have systemd start it, then
# through CGI again once it has stopped. Every step is typed twice, as an administrator might.
# Remove and purge must then leave the server working, no site's "/" taken over, and nothing of
# the package behind: no file named for it among those the copy wrote since the install. The
# copy sees whatever this machine holds, and what it writes meanwhile (a second checkout, a
# container image of the program): none of that is the package's. (package_boot_test.sh does
# this under a booted systemd, under load.)
#   package_install_test.sh DEB SCENARIO
# SCENARIO: apache-event, apache-prefork, lighttpd or nginx.
. "$(dirname "${BASH_SOURCE[0]}")/../support/harness.sh"
deb=$1 scenario=$2
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
self=$here/$(basename "${BASH_SOURCE[0]}")
fail_prefix=$scenario

case ${3:-} in
'')
  # On the host: a namespace of our own, ended with everything in it when this script's child
  # ends.
  [ "$(id -u)" -eq 0 ] || set_up_failed "the package test needs root for its namespace"
  scratch
  unshare --mount --pid --net --fork --kill-child true 2>"$dir/unshare.err" ||
    set_up_failed "the namespace could not be made: $(cat "$dir/unshare.err")"
  unshare --mount --pid --net --fork --kill-child bash "$self" "$deb" "$scenario" --namespace "$dir"
  exit $?
  ;;
--namespace)
  dir=$4
  mount --make-rprivate / || set_up_failed "/ could not be made private to the namespace"
  mkdir -p "$dir/upper" "$dir/work" "$dir/merged"
  mount -t overlay overlay -o "lowerdir=/,upperdir=$dir/upper,workdir=$dir/work" "$dir/merged" ||
    set_up_failed "no overlay over /"
  m=$dir/merged
  # An administrator's machine lets maintainer scripts start and restart services; a container
  # image's policy-rc.d forbids it, and a root with no init system installed blocks them unless
  # a policy allows. Whatever the host has, the copy allows every action: its own policy, written
  # in the overlay's upper layer, never on the host.
  rm -f "$m/etc/alternatives/policy-rc.d"
  printf '#!/bin/sh\nexit 0\n' >"$m/usr/sbin/policy-rc.d" && chmod 755 "$m/usr/sbin/policy-rc.d" ||
    set_up_failed "no policy-rc.d in the copy"
  mount -t proc proc "$m/proc"
  mount --rbind /dev "$m/dev"
  mount -t tmpfs tmpfs "$m/run"
  mkdir -m 1777 "$m/run/lock"  # what the init system makes at boot
  mount -t tmpfs tmpfs "$m/tmp"
  ip link set lo up
  # The chroot's /tmp is empty, and the source tree and the package may well live under the
  # host's: the chroot gets copies of both.
  source=$m/tmp/package/source
  mkdir -p -m 755 "$source/debian" "$source/tests/integration" "$source/tests/support" \
    "$source/scripts"
  cp "$deb" "$m/tmp/package/"
  cp "$root/README.md" "$source/"
  cp "$root/debian/README.Debian" "$source/debian/"
  cp -r "$root/deploy" "$source/"
  cp "$self" "$source/tests/integration/"
  cp "$root/tests/support/harness.sh" "$source/tests/support/"
  cp "$root/scripts/servers.sh" "$source/scripts/"
  # What the copy wrote, as the overlay's upper layer holds it: the host's own files, and what
  # the host writes meanwhile, are not there.
  mkdir "$m/tmp/package/written"
  mount --bind -o ro "$dir/upper" "$m/tmp/package/written" ||
    set_up_failed "the overlay's upper layer could not be shown to the copy"
  # The chroot becomes the namespace's first process, as a container's own system would be.
  exec chroot "$m" bash "/tmp/package/source/tests/integration/$(basename "$self")" "$deb" \
    "$scenario" --root
  ;;
esac

# In the chroot, a copy of this machine that vanishes with the namespace.
dir=/tmp/package
export DEBIAN_FRONTEND=noninteractive
cd "$dir" || exit 1
# The administrator answers apt's "Do you want to continue?" with yes.
echo 'APT::Get::Assume-Yes "true";' >/etc/apt/apt.conf.d/99answer-yes
readme=$root/debian/README.Debian
. "$root/scripts/servers.sh"

# The files named for the package that this copy wrote, wherever the package could have put them
# (a character device there is the mark of a file taken away).
package_files() {
  (cd /tmp/package/written && find etc usr var/lib -name '*wapdeck*' ! -type c | sed 's|^|/|')
}

# The lines a server's part of README.Debian gives to type ("    # command").
steps_of() {
  awk -v part="$1" '/^[^ ].*:$/ { inside = index($0, part) == 1 } inside && /^    # / { print substr($0, 7) }' "$readme"
}

header() {  # header NAME FILE: the first such header's value, without its CR
  grep -i -m1 "^$1:" "$2" | sed -e 's/^[^:]*:[[:space:]]*//' -e 's/\r$//'
}

# Answers on the namespace's loopback at PATH: the deck, with its exact length, 20 times over each
# protocol version; the deck the program gives with the environment ASSIGNMENTs, if any.
#   check_deck PATH [ASSIGNMENT...]
check_deck() {
  local path=$1 protocol i status length
  local deck=/tmp/package/deck
  env -i "${@:2}" /usr/lib/cgi-bin/wapdeck.cgi </dev/null >"$deck"
  length=$(stat -c %s "$deck")
  for protocol in 1.0 1.1; do
    for i in $(seq 20); do
      if ! curl -sS --http"$protocol" -D /tmp/package/h -o /tmp/package/b "http://127.0.0.1$path" 2>/tmp/package/err; then
        fail "HTTP/$protocol $path: $(cat /tmp/package/err)"; return
      fi
      status=$(head -1 /tmp/package/h | tr -d '\r')
      [[ $status == HTTP/1.?" 200"* ]] || { fail "HTTP/$protocol $path: status '$status'"; return; }
      [ "$(header Content-Length /tmp/package/h)" = "$length" ] ||
        { fail "HTTP/$protocol $path: Content-Length '$(header Content-Length /tmp/package/h)', want $length ($(header Transfer-Encoding /tmp/package/h))"; return; }
      cmp -s /tmp/package/b "$deck" || { fail "HTTP/$protocol $path: not the deck"; return; }
    done
  done
  echo "$scenario: $path answers with the deck${2:+ of ${*:2}} and Content-Length $length, 20 times over HTTP/1.0 and 1.1"
}

# What answers at PATH, as a status code.
status_at() { curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1$1"; }

wait_for_server() {
  for _ in $(seq 100); do
    [ "$(status_at /)" != 000 ] && return 0
    sleep 0.1
  done
  fail "no server answers on port 80"
  return 1
}

# A server that does not start is the test's set-up failing, not the package.
start_service() {
  service "$1" start >/tmp/package/start.out 2>&1 ||
    set_up_failed "$1 did not start: $(tail -5 /tmp/package/start.out)"
}

# The running server, as Debian's defaults have it.
case $scenario in
apache-event) part=Apache deploy=apache/wapdeck.conf; start_service apache2 ;;
apache-prefork)
  part=Apache deploy=apache/wapdeck.conf
  a2dismod -q mpm_event >/dev/null && a2enmod -q mpm_prefork >/dev/null
  start_service apache2
  ;;
lighttpd) part=lighttpd deploy=lighttpd/wapdeck-fastcgi.conf; start_service lighttpd ;;
nginx) part=nginx deploy=nginx/wapdeck.conf; start_service nginx ;;
esac
wait_for_server || set_up_failed "the server started but does not answer on port 80"
# What this copy already holds, to tell from what the package brings.
record package-files package_files
record apache-log cat /var/log/apache2/error.log

mapfile -t steps < <(steps_of "$part")
[ ${#steps[@]} -gt 0 ] || { fail "README.Debian gives no steps for $part"; exit 1; }
for step in "${steps[@]}"; do
  grep -qF -- "$step" "$root/README.md" || fail "README.md lacks the step: $step"
  grep -qF -- "#   $step" "$root/deploy/$deploy" || fail "deploy/$deploy's header lacks the step: $step"
done
for round in first second; do
  for step in "${steps[@]}"; do
    bash -c "$step" </dev/null >/tmp/package/step.out 2>&1 ||
      fail "step '$step', typed the $round time: $(tail -5 /tmp/package/step.out)"
  done
done
echo "$scenario: ${#steps[@]} step(s) as README.Debian gives them, typed twice: $(printf '%s; ' "${steps[@]}")"
[ "$part" != nginx ] || [ "$(grep -c 'include snippets/wapdeck' /etc/nginx/sites-available/default)" = 1 ] ||
  fail "the nginx site includes the snippet $(grep -c 'include snippets/wapdeck' /etc/nginx/sites-available/default) times"
wait_for_server || exit 1
# A reload lets the old workers finish first: give the new configuration a moment to take over.
for _ in $(seq 50); do
  [ "$(status_at /cgi-bin/wapdeck.cgi/main)" = 200 ] && break
  sleep 0.1
done
check_deck /cgi-bin/wapdeck.cgi/main
# Enabled by the install itself, not found so on this machine.
[ "$(systemctl is-enabled wapdeck.socket 2>&1)" = enabled ] &&
  added package-files package_files | grep -q '\.wants/wapdeck\.socket$' ||
  fail "the install did not enable wapdeck.socket: $(systemctl is-enabled wapdeck.socket 2>&1)"

case $scenario in
apache-* | nginx)
  # The responder as the installed units start it, with a menu host in its environment that the
  # server does not pass: a deck with that host came from the responder. Stopped, it leaves no
  # socket and no /run/wapdeck/listening behind, as the socket unit has systemd remove them.
  responder=/tmp/package/responder
  mkdir -m 755 "$responder"
  WAPDECK_MENU_HOST=fastcgi.wapdeck.test start_responder_systemd /usr/lib/cgi-bin/wapdeck.cgi \
    "$responder" /lib/systemd/system /run || fail "the responder did not start: $(cat "$responder/server.out")"
  check_deck /cgi-bin/wapdeck.cgi/main WAPDECK_MENU_HOST=fastcgi.wapdeck.test
  stop_servers "$responder"
  rm -f "$(unit_values /lib/systemd/system/wapdeck.socket ListenStream)" /run/wapdeck/listening
  check_deck /cgi-bin/wapdeck.cgi/main
  ;;
lighttpd)
  pgrep -x -P "$(cat /run/lighttpd.pid)" wapdeck.cgi >/dev/null || fail "lighttpd runs no responder"
  ;;
esac

case $scenario in
apache-*)
  module=cgid
  [ "$scenario" = apache-prefork ] && module=cgi
  for module in $module proxy_fcgi; do a2query -q -m "$module" || fail "mod_$module is not enabled"; done
  warning=$(added apache-log cat /var/log/apache2/error.log | grep -m1 AH00671)
  [ -z "$warning" ] || fail "Apache warns: $warning"
  ;;
lighttpd) check_deck / ;;
esac
[ "$part" = lighttpd ] || ! curl -s http://127.0.0.1/ | grep -q '<wml>' || fail "the site's root was taken over"

# Remove, then purge: the server goes on, and nothing of the package stays.
apt-get remove -y -q wapdeck >/tmp/package/remove.out 2>&1 || fail "remove: $(tail -5 /tmp/package/remove.out)"
case $scenario in
apache-*) service apache2 status >/dev/null || fail "Apache stopped on remove" ;;
lighttpd) service lighttpd force-reload >/dev/null 2>&1 || fail "lighttpd does not reload after remove" ;;
nginx) nginx -t -q 2>/tmp/package/nginx.out || fail "nginx configuration broken after remove: $(cat /tmp/package/nginx.out)" ;;
esac
for _ in $(seq 50); do
  [ "$(status_at /cgi-bin/wapdeck.cgi/main)" != 200 ] && break
  sleep 0.1
done
[ "$(status_at /cgi-bin/wapdeck.cgi/main)" != 200 ] || fail "after remove the program still answers"
! curl -s http://127.0.0.1/ | grep -q '<wml>' || fail "after remove the site's root answers with the deck"
[ "$(status_at /)" = 200 ] || [ "$part" = lighttpd ] || fail "after remove the site's root answers $(status_at /)"
for _ in $(seq 50); do
  pgrep -x wapdeck.cgi >/dev/null || break
  sleep 0.1
done
pgrep -x wapdeck.cgi >/dev/null && fail "after remove a responder still runs: $(pgrep -a -x wapdeck.cgi)"
apt-get purge -y -q wapdeck >/tmp/package/purge.out 2>&1 || fail "purge: $(tail -5 /tmp/package/purge.out)"
left=$(added package-files package_files)
[ -z "$left" ] || fail "left after purge: $(paste -sd' ' <<<"$left")"
dpkg-query -W wapdeck >/dev/null 2>&1 && fail "dpkg still knows wapdeck"
case $scenario in
apache-*) apache2ctl configtest >/dev/null 2>&1 || fail "Apache's configuration broken after purge" ;;
lighttpd) lighttpd -tt -f /etc/lighttpd/lighttpd.conf >/dev/null 2>&1 || fail "lighttpd's configuration broken after purge" ;;
nginx) nginx -t -q 2>/dev/null || fail "nginx's configuration broken after purge" ;;
esac
echo "$scenario: removed and purged, nothing left"

if [ "$failures" -gt 0 ]; then
  for log in /var/log/apache2/error.log /var/log/lighttpd/error.log /var/log/nginx/error.log /tmp/package/step.out; do
    [ -s "$log" ] && { echo "--- $log"; tail -15 "$log"; }
  done
  exit 1
fi
echo "$scenario: all checks passed"
