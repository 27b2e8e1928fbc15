#!/usr/bin/env bash
# The install rule and the Debian package.
#   package_test.sh BUILD_DIR
set -uo pipefail
build=$(cd "$1" && pwd)
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

cmake --install "$build" --prefix "$dir/prefix" >"$dir/install.out" 2>&1 || fail "install: $(cat "$dir/install.out")"
[ -x "$dir/prefix/lib/cgi-bin/wapdeck.cgi" ] || fail "install put no program in <prefix>/lib/cgi-bin"
cmp -s <(env -i "$dir/prefix/lib/cgi-bin/wapdeck.cgi" </dev/null) <(env -i "$build/wapdeck.cgi" </dev/null) ||
  fail "the installed program answers differently"

(cd "$dir" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$dir/pkg" >"$dir/cpack.out" 2>&1) ||
  fail "cpack: $(tail -5 "$dir/cpack.out")"
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
deb="$dir/pkg/wapdeck_${version}_$(dpkg --print-architecture).deb"
[ -f "$deb" ] || { fail "no package $(basename "$deb"): $(ls "$dir/pkg")"; exit 1; }
files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $1, $NF}' | sort)
expected="-rw-r--r-- ./etc/apache2/conf-available/wapdeck.conf
-rw-r--r-- ./etc/lighttpd/conf-available/50-wapdeck.conf
-rw-r--r-- ./etc/nginx/conf.d/wapdeck-fastcgi-upstream.conf
-rw-r--r-- ./etc/nginx/snippets/wapdeck.conf
-rw-r--r-- ./etc/nginx/wapdeck_params
-rw-r--r-- ./lib/systemd/system/wapdeck.service
-rw-r--r-- ./lib/systemd/system/wapdeck.socket
-rw-r--r-- ./usr/share/doc/wapdeck/README.Debian
-rw-r--r-- ./usr/share/doc/wapdeck/changelog.gz
-rw-r--r-- ./usr/share/doc/wapdeck/copyright
-rw-r--r-- ./usr/share/lintian/overrides/wapdeck
-rwxr-xr-x ./usr/lib/cgi-bin/wapdeck.cgi"
[ "$files" = "$expected" ] || fail "package files: $files"
[ "$(dpkg-deb -f "$deb" Package)" = wapdeck ] || fail "package name $(dpkg-deb -f "$deb" Package)"
[ -z "$(dpkg-deb -f "$deb" Depends)" ] || fail "a static program needs no Depends: $(dpkg-deb -f "$deb" Depends)"
[ "$(dpkg-deb -f "$deb" Recommends)" = "apache2 | lighttpd | httpd-cgi" ] ||
  fail "Recommends: $(dpkg-deb -f "$deb" Recommends)"
[[ $(dpkg-deb -f "$deb" Static-Built-Using) == "glibc (= "*")"* ]] ||
  fail "Static-Built-Using: '$(dpkg-deb -f "$deb" Static-Built-Using)'"
dpkg-deb -x "$deb" "$dir/root"
dpkg-deb -e "$deb" "$dir/control"
cmp -s "$dir/root/usr/lib/cgi-bin/wapdeck.cgi" "$dir/prefix/lib/cgi-bin/wapdeck.cgi" ||
  fail "the packaged program is not the installed one"
# One source: the conffiles and the units are the deploy files the server tests run from.
root=$(cd "$(dirname "$0")/../.." && pwd)
for pair in apache/wapdeck.conf:etc/apache2/conf-available/wapdeck.conf \
  lighttpd/wapdeck-fastcgi.conf:etc/lighttpd/conf-available/50-wapdeck.conf \
  nginx/wapdeck.conf:etc/nginx/snippets/wapdeck.conf nginx/wapdeck_params:etc/nginx/wapdeck_params \
  nginx/wapdeck-fastcgi-upstream.conf:etc/nginx/conf.d/wapdeck-fastcgi-upstream.conf \
  systemd/wapdeck.socket:lib/systemd/system/wapdeck.socket systemd/wapdeck.service:lib/systemd/system/wapdeck.service; do
  cmp -s "$root/deploy/${pair%%:*}" "$dir/root/${pair#*:}" || fail "/${pair#*:} is not deploy/${pair%%:*}"
  if [[ ${pair#*:} == etc/* ]]; then
    grep -qx "/${pair#*:}" "$dir/control/conffiles" || fail "/${pair#*:} is no conffile"
  fi
done
# Stripped, and still the same answer.
readelf -S "$dir/root/usr/lib/cgi-bin/wapdeck.cgi" | grep -qE '\.symtab|\.debug|\.comment' &&
  fail "the packaged program is not stripped: $(readelf -S "$dir/root/usr/lib/cgi-bin/wapdeck.cgi" | grep -oE '\.(symtab|debug[a-z_]*|comment)' | tr '\n' ' ')"
cmp -s <(env -i "$dir/root/usr/lib/cgi-bin/wapdeck.cgi" </dev/null) <(env -i "$build/wapdeck.cgi" </dev/null) ||
  fail "the stripped program answers differently"
zcat "$dir/root/usr/share/doc/wapdeck/changelog.gz" | head -1 | grep -q "^wapdeck ($version) " ||
  fail "changelog.gz does not start with version $version"

# lintian, every tag down to pedantic; an override must carry its reason in a comment.
lintian --fail-on error,warning,info,pedantic --pedantic --info "$deb" >"$dir/lintian.out" 2>&1 ||
  fail "lintian: $(grep -v 'running with root' "$dir/lintian.out")"
grep -v 'running with root' "$dir/lintian.out" | grep -q . && fail "lintian: $(cat "$dir/lintian.out")"

# Installed for real, each server its way, on throw-away copies of this machine, side by side.
scenarios=(apache-event apache-prefork lighttpd nginx)
for scenario in "${scenarios[@]}"; do
  bash "$(dirname "$0")/package_install_test.sh" "$deb" "$scenario" >"$dir/$scenario.out" 2>&1 &
done
wait
for scenario in "${scenarios[@]}"; do
  cat "$dir/$scenario.out"
  if grep -q "^FAIL: set-up" "$dir/$scenario.out"; then
    fail "$scenario: the test's own set-up failed (above), the package was not tried"
  else
    grep -q "^$scenario: all checks passed" "$dir/$scenario.out" || fail "$scenario: the installed package did not serve"
  fi
done

[ "$failures" -eq 0 ] || exit 1
echo "package: $(basename "$deb") lintian clean, installed, served by ${scenarios[*]}, removed and purged"
