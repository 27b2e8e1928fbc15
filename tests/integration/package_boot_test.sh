#!/usr/bin/env bash
# The Debian package under a real systemd: a Debian 12 root made by mmdebstrap (kept in a cache
# between runs, under a name taken from what goes into it), booted by systemd-nspawn with systemd
# as its PID 1 and a network of its own, on a throw-away overlay, one container for each server.
# The containers run side by side. There the package is installed as README.Debian says, then upgraded, downgraded, reinstalled,
# its service restarted, its socket stopped and started, its responder killed and a stale socket
# file left behind, each under load (wrk checking every answer byte for byte): every answer must
# be 200 with the deck, and Apache must neither reload nor restart for a package action. The
# responder must find /run, /run/lock and /dev/shm read-only. Then removal must leave no site
# served by the program, and purge leave no file named for the package that was not there before
# its install. Nothing of this machine's own state takes part: the container's root is the image,
# whatever the host has.
#   package_boot_test.sh BUILD_DIR [long]
#   package_boot_test.sh --image       makes the image alone, for a run to come
# BUILD_DIR/deb holds the packages package_test.sh built. "long" runs each action at 16 and 64
# connections (the short form: 16), Apache with the prefork MPM too, and piuparts and
# autopkgtest on the package.
. "$(dirname "${BASH_SOURCE[0]}")/../support/harness.sh"
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
self=$here/$(basename "${BASH_SOURCE[0]}")
[ "$(id -u)" -eq 0 ] || set_up_failed "the booted package test needs root"

# The image, made once for what goes into it, in $image.
packages=systemd,systemd-sysv,dbus,apache2,nginx,lighttpd,fcgiwrap,spawn-fcgi,curl,wrk,procps,autopkgtest,dpkg-dev
cache=${WAPDECK_IMAGE_CACHE:-/var/cache/wapdeck-tests}
image=$cache/bookworm-$(printf '%s\n' bookworm "$packages" | sha256sum | cut -c1-16)
make_image() {
  mkdir -p "$cache" || set_up_failed "no image cache $cache"
  (
    flock 9
    if [ ! -d "$image" ]; then
      rm -rf "$image.new"
      mmdebstrap --variant=apt --include="$packages" bookworm "$image.new" >"$dir/mmdebstrap.out" 2>&1 ||
        { rm -rf "$image.new"; set_up_failed "mmdebstrap: $(tail -5 "$dir/mmdebstrap.out")"; }
      mv "$image.new" "$image"
    fi
  ) 9>"$cache/lock" || exit 1
}
if [ "${1:-}" = --image ]; then
  scratch
  make_image
  echo "boot: the image $image is there"
  exit 0
fi

build=$(cd "$1" && pwd) form=${WAPDECK_FORM:-${2:-short}}
arch=$(dpkg --print-architecture)
version=$(dpkg-parsechangelog -l "$root/debian/changelog" -S Version)
new=$build/deb/wapdeck_${version}_$arch.deb
earlier=$build/deb/wapdeck_${version}~earlier_${arch}.deb

# One container: SCENARIO in a mount namespace of its own (see below).
if [ "${3:-}" = --container ]; then
  scenario=$2 dir=$4
  server=${scenario%%-*}
  fail_prefix=$scenario
  mount --make-rprivate / || set_up_failed "/ could not be made private"
  m=$dir/merged
  mkdir -p "$dir/upper" "$dir/work" "$m"
  mount -t overlay overlay -o "lowerdir=$image,upperdir=$dir/upper,workdir=$dir/work" "$m" ||
    set_up_failed "no overlay over the image"
  # The other servers would take port 80 too.
  for other in apache2 nginx lighttpd; do
    [ "$other" = "${server/apache/apache2}" ] || ln -sf /dev/null "$m/etc/systemd/system/$other.service"
  done
  mkdir -p "$m/root/test/new" "$m/root/test/earlier" "$m/root/test/source"
  cp "$new" "$m/root/test/new/"
  cp "$earlier" "$m/root/test/earlier/"
  cp "$here/cluster_check.lua" "$m/root/test/"
  cp -r "$root/debian" "$m/root/test/source/"
  cp "$root/deploy/spawn-fcgi/wapdeck-fastcgi" "$m/root/test/"
  # The administrator answers apt's "Do you want to continue?" with yes.
  echo 'APT::Get::Assume-Yes "true";' >"$m/etc/apt/apt.conf.d/99answer-yes"
  # The container's systemd keeps its services in the cgroup tree systemd-nspawn runs in
  # (--keep-unit): each container needs one of its own, or those side by side would count, and
  # stop, each other's processes. One for this script, in each hierarchy systemd uses, moved back
  # out of and removed at the end.
  cgroups=()
  while IFS=: read -r _ hierarchy path; do
    case $hierarchy in
      name=systemd) base=/sys/fs/cgroup/systemd ;;
      '') base=/sys/fs/cgroup/unified; [ -e /sys/fs/cgroup/cgroup.procs ] && base=/sys/fs/cgroup ;;
      *) continue ;;
    esac
    [ -d "$base" ] || continue
    cgroup=$base${path%/}/wapdeck-boot-$scenario-$$
    mkdir "$cgroup" 2>"$dir/cgroup.err" || set_up_failed "no cgroup $cgroup: $(cat "$dir/cgroup.err")"
    cgroups+=("$cgroup")
    echo "$BASHPID" >"$cgroup/cgroup.procs" 2>"$dir/cgroup.err" ||
      set_up_failed "this script could not enter $cgroup: $(cat "$dir/cgroup.err")"
  done <<<"$(cat /proc/self/cgroup)"  # read whole first: a move changes what a later read says
  leave_cgroups() {
    local cgroup
    for cgroup in "${cgroups[@]}"; do
      echo "$BASHPID" >"$(dirname "$cgroup")/cgroup.procs"
      find "$cgroup" -depth -type d -exec rmdir {} + 2>/dev/null
    done
  }
  at_exit leave_cgroups
  systemd-nspawn -q -b -D "$m" --register=no --keep-unit --private-network --console=passive \
    </dev/null >"$dir/console" 2>&1 &
  nspawn=$!
  leader=
  for _ in $(seq 100); do
    # systemd-nspawn's first child only sets up the container and ends; its PID 1 is the child
    # that runs systemd.
    leader=$(pgrep -x -P "$nspawn" systemd | head -1)
    [ -n "$leader" ] && break
    sleep 0.1
  done
  [ -n "$leader" ] || set_up_failed "systemd-nspawn started no container: $(tail -5 "$dir/console")"
  inside() { nsenter -t "$leader" -a env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root "$@"; }
  for _ in $(seq 100); do inside test -S /run/systemd/private && break; sleep 0.1; done
  state=$(inside timeout 120 systemctl is-system-running --wait 2>&1)
  case $state in
    running | degraded) ;;
    *) kill "$nspawn"; set_up_failed "the container did not boot: '$state' $(tail -5 "$dir/console")" ;;
  esac
  [ "$(inside cat /proc/1/comm)" = systemd ] || fail "PID 1 of the container is not systemd"
  if [ "$scenario" = apache-prefork ]; then
    inside sh -c 'a2dismod -q mpm_event && a2enmod -q mpm_prefork && systemctl restart apache2' >"$dir/mpm.out" 2>&1 ||
      set_up_failed "Apache's prefork MPM: $(cat "$dir/mpm.out")"
  fi

  # What answers at PATH inside, as a status code.
  status_at() { inside curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1$1"; }
  # The steps README.Debian gives for the server, typed in FOLDER (where its one package is).
  part=$server
  [ "$server" = apache ] && part=Apache
  mapfile -t steps < <(awk -v part="$part" '/^[^ ].*:$/ { inside = index($0, part) == 1 }
    inside && /^    # / { print substr($0, 7) }' "$root/debian/README.Debian")
  install_as_readme() {  # install_as_readme FOLDER
    local step
    for step in "${steps[@]}"; do
      inside env DEBIAN_FRONTEND=noninteractive bash -c "cd $1 && $step" </dev/null >"$dir/step.out" 2>&1 ||
        fail "step '$step': $(tail -5 "$dir/step.out")"
      ! grep -q 'disabled or a static unit' "$dir/step.out" || fail "step '$step' says: $(grep 'static unit' "$dir/step.out")"
    done
  }
  apt_install() {  # apt_install ARGUMENT...
    inside env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "$@" </dev/null >"$dir/apt.out" 2>&1 ||
      fail "apt-get install $*: $(tail -5 "$dir/apt.out")"
    ! grep -q 'disabled or a static unit' "$dir/apt.out" || fail "apt-get install $* says: $(grep 'static unit' "$dir/apt.out")"
  }
  # Apache's reloads and restarts, as its error log has them.
  apache_restarts() { inside grep -cE 'AH00493|AH00491|AH00492' /var/log/apache2/error.log; }

  # The files named for the package, wherever it could put them.
  package_files() { inside find /etc /lib/systemd /usr /var/lib /run -name '*wapdeck*'; }
  record package-files package_files
  install_as_readme /root/test/earlier
  url=/cgi-bin/wapdeck.cgi/main
  for _ in $(seq 50); do [ "$(status_at $url)" = 200 ] && break; sleep 0.1; done
  inside sh -c 'env -i /usr/lib/cgi-bin/wapdeck.cgi </dev/null >/root/test/deck'
  inside curl -s -o /root/test/answer "http://127.0.0.1$url"
  inside cmp -s /root/test/answer /root/test/deck || fail "after installation $url does not answer with the deck"
  [ "$server" = lighttpd ] || ! inside curl -s http://127.0.0.1/ | grep -q '<wml>' || fail "the site's root was taken over"
  [ "$(inside systemctl is-active wapdeck.socket)" = active ] || fail "wapdeck.socket is not active"

  if [ "$server" != lighttpd ]; then
    # The responder as it runs: what it may write, and systemd's own verdict.
    pid=$(inside systemctl show -P MainPID wapdeck.service)
    if [ "${pid:-0}" = 0 ]; then
      fail "no responder runs after a request through $server"
    else
      writable=0
      for path in /run /run/lock /dev/shm; do
        if inside nsenter -t "$pid" -m -- sh -c "touch $path/wapdeck-probe" 2>/dev/null; then
          fail "the responder can write $path"
          writable=$((writable + 1))
        fi
      done
      exposure=$(inside systemd-analyze security wapdeck.service 2>/dev/null | sed -n 's/.*Overall exposure level for wapdeck.service: \([0-9.]*\).*/\1/p')
      awk -v e="${exposure:-99}" 'BEGIN { exit !(e <= 1.0) }' || fail "systemd-analyze security: exposure '${exposure}', want 1.0 or below"
      [ "$writable" -gt 0 ] ||
        echo "$scenario: the responder (pid $pid) cannot write /run, /run/lock, /dev/shm; systemd-analyze security: $exposure"
    fi
  fi

  # ACTION under load at CONNECTIONS: wrk from a second before to a second after it.
  #   under_load NAME CONNECTIONS COMMAND...
  # Apache's event MPM, short of idle workers (Debian's defaults keep 25 to 75), closes kept
  # connections that are idle; a client that has just sent a request on one must send it again,
  # which wrk does not do: at 64 connections that gave 200 to 5000 resets with no action at all
  # (none at 16, none with more spare workers). There wrk opens a connection for each request.
  under_load() {
    local name=$1 connections=$2 before after result close=
    [ "$server" = apache ] && [ "$connections" -gt 16 ] && close="-H 'Connection: close'"
    before=$(apache_restarts 2>/dev/null)
    inside sh -c "cd /root/test && WAPDECK_DECK=deck WAPDECK_CONTENT_TYPE='text/vnd.wap.wml; charset=ks_c_5601-1987' \
      exec wrk -t2 -c$connections -d60s --timeout 10s $close -s cluster_check.lua http://127.0.0.1:80$url >wrk.out 2>&1" &
    local load=$!
    sleep 1
    "${@:3}"
    sleep 1
    inside pkill -INT -x wrk
    wait "$load"
    result=$(inside grep '^cluster-result' /root/test/wrk.out) || { fail "$name: wrk said: $(inside cat /root/test/wrk.out)"; return; }
    local answered good notok wrong connect read write timeout
    answered=$(sed -n 's/.* answered=\([0-9]*\).*/\1/p' <<<"$result")
    good=$(sed -n 's/.* good=\([0-9]*\).*/\1/p' <<<"$result")
    notok=$(sed -n 's/.* status=\([0-9]*\).*/\1/p' <<<"$result")
    wrong=$(sed -n 's/.* wrong=\([0-9]*\).*/\1/p' <<<"$result")
    connect=$(sed -n 's/.* connect=\([0-9]*\).*/\1/p' <<<"$result")
    read=$(sed -n 's/.* read=\([0-9]*\).*/\1/p' <<<"$result")
    write=$(sed -n 's/.* write=\([0-9]*\).*/\1/p' <<<"$result")
    timeout=$(sed -n 's/.* timeout=\([0-9]*\).*/\1/p' <<<"$result")
    echo "boot-result $scenario | $name | $connections | $answered answers, $notok not 200, $wrong wrong, $connect refused, $((read + write)) reset, $timeout timed out"
    if [ "$good" -eq 0 ] || [ $((notok + wrong + connect + read + write + timeout)) -ne 0 ]; then
      fail "$name at $connections connections: $result"
      for log in /var/log/apache2/error.log /var/log/nginx/error.log /var/log/lighttpd/error.log; do
        inside test -s $log && { echo "--- $log"; inside tail -4 $log; }
      done
    fi
    if [ "$server" = apache ] && [[ $name == *grade* || $name == reinstall* ]]; then
      after=$(apache_restarts)
      [ "$after" = "$before" ] || fail "$name made Apache reload or restart $((after - before)) times"
    fi
  }
  socket_stop_start() { inside systemctl stop wapdeck.socket; sleep 1; inside systemctl start wapdeck.socket; }
  responder_killed() { inside systemctl kill -s KILL wapdeck.service; }
  # A responder started by spawn-fcgi, then killed, leaves its socket file behind.
  stale_socket() {
    inside systemctl stop wapdeck.socket
    inside sh -c 'sh /root/test/wapdeck-fastcgi >/dev/null 2>&1 & sleep 1; kill -KILL $!'
    inside test -S /run/wapdeck/socket || fail "spawn-fcgi left no socket file"
    sleep 1
    inside systemctl start wapdeck.socket
  }
  connection_counts=(16)
  [ "$form" = long ] && connection_counts=(16 64)
  for connections in "${connection_counts[@]}"; do
    under_load "nothing (the load alone)" "$connections" true
    under_load upgrade "$connections" apt_install "/root/test/new/$(basename "$new")"
    under_load downgrade "$connections" apt_install --allow-downgrades "/root/test/earlier/$(basename "$earlier")"
    under_load reinstall "$connections" apt_install --reinstall "/root/test/earlier/$(basename "$earlier")"
    under_load "upgrade again" "$connections" apt_install "/root/test/new/$(basename "$new")"
    under_load "restart wapdeck.service" "$connections" inside systemctl restart wapdeck.service
    under_load "stop, start wapdeck.socket" "$connections" socket_stop_start
    under_load "responder killed" "$connections" responder_killed
    under_load "stale socket file" "$connections" stale_socket
  done
  # And the responder serves again.
  [ "$(inside systemctl is-active wapdeck.socket)" = active ] || fail "wapdeck.socket is not active after the actions"
  if [ "$server" != lighttpd ]; then
    inside curl -s -o /dev/null "http://127.0.0.1$url"
    [ "$(inside systemctl is-active wapdeck.service)" = active ] || fail "no responder serves after the actions"
  fi

  if [ "$server" = nginx ]; then
    # The fallback to CGI, with the socket stopped, logs nothing.
    inside systemctl stop wapdeck.socket
    lines=$(inside sh -c 'wc -l </var/log/nginx/error.log')
    for _ in $(seq 20); do [ "$(status_at $url)" = 200 ] || fail "through CGI: $url answers $(status_at $url)"; done
    [ "$(inside sh -c 'wc -l </var/log/nginx/error.log')" = "$lines" ] ||
      fail "nginx logs the fallback to CGI: $(inside tail -2 /var/log/nginx/error.log)"
    inside systemctl start wapdeck.socket
  fi

  # Removed: nothing serves the program, no site's root is taken over, no responder runs.
  inside env DEBIAN_FRONTEND=noninteractive apt-get remove -y -q wapdeck </dev/null >"$dir/remove.out" 2>&1 ||
    fail "remove: $(tail -5 "$dir/remove.out")"
  for _ in $(seq 50); do [ "$(status_at $url)" != 200 ] && break; sleep 0.1; done
  [ "$(status_at $url)" != 200 ] || fail "after remove $url still answers"
  ! inside curl -s http://127.0.0.1/ | grep -q '<wml>' || fail "after remove the site's root answers with the deck"
  [ "$(status_at /)" = 200 ] || fail "after remove the site's root answers $(status_at /)"
  ! inside pgrep -a -x wapdeck.cgi || fail "after remove a responder still runs"
  inside systemctl is-active --quiet wapdeck.socket && fail "after remove wapdeck.socket is active"
  inside env DEBIAN_FRONTEND=noninteractive apt-get purge -y -q wapdeck </dev/null >"$dir/purge.out" 2>&1 ||
    fail "purge: $(tail -5 "$dir/purge.out")"
  left=$(added package-files package_files)
  [ -z "$left" ] || fail "left after purge: $(paste -sd' ' <<<"$left")"
  [ "$(status_at /)" = 200 ] || fail "after purge the site's root answers $(status_at /)"
  echo "$scenario: removed and purged, nothing left, the site's root as it was"

  # debian/tests, run by autopkgtest on this throw-away system itself.
  if [ "$form" = long ] && [ "$scenario" = apache ]; then
    inside autopkgtest -B "/root/test/new/$(basename "$new")" /root/test/source/ -- null </dev/null \
      >"$dir/autopkgtest.out" 2>&1 || fail "autopkgtest: $(tail -15 "$dir/autopkgtest.out")"
    grep -E '^smoke +PASS' "$dir/autopkgtest.out" || fail "autopkgtest: $(tail -15 "$dir/autopkgtest.out")"
  fi

  kill -TERM "$nspawn"
  for _ in $(seq 300); do kill -0 "$nspawn" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$nspawn" 2>/dev/null
  wait "$nspawn"
  [ "$failures" -eq 0 ] || exit 1
  echo "$scenario: all checks passed"
  exit 0
fi

for deb in "$new" "$earlier"; do
  [ -f "$deb" ] || set_up_failed "no $deb: package_test.sh makes it"
done
scratch
make_image

scenarios=(apache nginx lighttpd)
[ "$form" = long ] && scenarios+=(apache-prefork)
container() {
  mkdir "$dir/$1"
  WAPDECK_FORM=$form unshare --mount --fork bash "$self" "$build" "$1" --container "$dir/$1"
}

# piuparts, meanwhile: installed and purged on a copy of the image. The Apache modules the package
# enabled stay enabled after purge, as README.Debian says and why; so do the records of Apache's
# helper and a folder of debconf's own.
if [ "$form" = long ]; then
  (cd "$dir" && exec piuparts --existing-chroot="$image" -d bookworm --no-upgrade-test \
    --ignore-regex='^/etc/apache2/mods-enabled/(cgid|headers|proxy|proxy_fcgi)\.(conf|load)$' \
    --ignore-regex='^/var/lib/apache2/(module/enabled_by_maint/(cgid|headers|proxy|proxy_fcgi)|conf/disabled_by_(admin|maint)/)$' \
    --ignore=/var/cache/debconf/tmp.ci/ "$new") >"$dir/piuparts.out" 2>&1 &
  piuparts=$!
fi
at_once container "${scenarios[@]}"
if [ "$form" = long ]; then
  wait "$piuparts" ||
    fail "piuparts: $(grep -E -A12 'FAIL|ERROR: [^W]' "$dir/piuparts.out" | head -20; tail -5 "$dir/piuparts.out")"
  grep -q 'PASS: All tests' "$dir/piuparts.out" && echo "piuparts: $(basename "$new"): installation and purging test passed"
fi

checks_passed "boot: the package installed, upgraded, downgraded and reinstalled under load, restarted, removed and purged under systemd: ${scenarios[*]}"
