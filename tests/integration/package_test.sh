#!/usr/bin/env bash
# The install rule, and the Debian package built the Debian way from a copy of the source tree:
# its contents, lintian, and, meanwhile, installed and served by each server
# (package_install_test.sh). The packages stay in BUILD_DIR/deb for the booted test, beside a twin
# of the package under an earlier version number, for upgrades and downgrades.
#   package_test.sh BUILD_DIR
. "$(dirname "${BASH_SOURCE[0]}")/../support/harness.sh"
build=$(cd "$1" && pwd)
scratch

# The install rule: the program alone, answering as the one built.
cmake --install "$build" --prefix "$dir/prefix" >"$dir/install.out" 2>&1 || fail "install: $(cat "$dir/install.out")"
installed=$(cd "$dir/prefix" && find . -type f)
[ "$installed" = ./lib/cgi-bin/wapdeck.cgi ] || fail "install put other than the program in <prefix>/lib/cgi-bin: $installed"
cmp -s <(env -i "$dir/prefix/lib/cgi-bin/wapdeck.cgi" </dev/null) <(env -i "$build/wapdeck.cgi" </dev/null) ||
  fail "the installed program answers differently"

# The source tree as the repository has it, with the changes not yet committed, and nothing built.
copy() {  # copy TARGET: the tree's files into TARGET
  mkdir -p "$1"
  (cd "$root" && git ls-files -z --cached --others --exclude-standard |
    while IFS= read -r -d '' file; do [ -e "$file" ] && printf '%s\0' "$file"; done |
    tar --null -T - -c) | tar -x -C "$1"
}
copy "$dir/source/wapdeck" || set_up_failed "the source tree could not be copied"
(cd "$dir/source/wapdeck" && dpkg-buildpackage -us -uc >"$dir/build.out" 2>&1) ||
  { echo "FAIL: dpkg-buildpackage: $(tail -15 "$dir/build.out")"; exit 1; }
version=$(dpkg-parsechangelog -l "$root/debian/changelog" -S Version)
arch=$(dpkg --print-architecture)
deb=$dir/source/wapdeck_${version}_$arch.deb
changes=$dir/source/wapdeck_${version}_$arch.changes
for file in "$deb" "$dir/source/wapdeck-dbgsym_${version}_$arch.deb" "$changes" "$dir/source/wapdeck_$version.dsc"; do
  [ -f "$file" ] || fail "dpkg-buildpackage made no $(basename "$file"): $(ls "$dir/source")"
done
[ "$failures" -eq 0 ] || exit 1

# lintian on the source and binary packages, every tag down to pedantic, while the checks below
# look at the package and the servers install it.
lintian --fail-on error,warning,info,pedantic --pedantic --info "$changes" >"$dir/lintian.out" 2>&1 &
lintian=$!

[ "$(sed -n 's/^project(wapdeck VERSION \([^ ]*\) .*/\1/p' "$root/CMakeLists.txt")" = "$version" ] ||
  fail "CMakeLists.txt's version is not the changelog's $version"

files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $1, $NF}' | sort)
expected="-rw-r--r-- ./etc/apache2/conf-available/wapdeck.conf
-rw-r--r-- ./etc/lighttpd/conf-available/50-wapdeck.conf
-rw-r--r-- ./etc/nginx/conf.d/wapdeck-fastcgi-upstream.conf
-rw-r--r-- ./etc/nginx/snippets/wapdeck.conf
-rw-r--r-- ./etc/nginx/wapdeck_params
-rw-r--r-- ./lib/systemd/system/wapdeck.service
-rw-r--r-- ./lib/systemd/system/wapdeck.socket
-rw-r--r-- ./usr/share/doc/wapdeck/README.Debian.gz
-rw-r--r-- ./usr/share/doc/wapdeck/changelog.gz
-rw-r--r-- ./usr/share/doc/wapdeck/copyright
-rw-r--r-- ./usr/share/lintian/overrides/wapdeck
-rw-r--r-- ./usr/share/man/man8/wapdeck.cgi.8.gz
-rwxr-xr-x ./usr/lib/cgi-bin/wapdeck.cgi"
[ "$files" = "$expected" ] || fail "package files: $files"
[ -z "$(dpkg-deb -f "$deb" Depends)" ] || fail "a static program needs no Depends: $(dpkg-deb -f "$deb" Depends)"
[[ $(dpkg-deb -f "$deb" Recommends) == "apache2 "*" | lighttpd | httpd-cgi"* ]] ||
  fail "Recommends: $(dpkg-deb -f "$deb" Recommends)"
[[ $(dpkg-deb -f "$deb" Built-Using) == *"glibc (= "*")"* ]] || fail "Built-Using: '$(dpkg-deb -f "$deb" Built-Using)'"
dpkg-deb -x "$deb" "$dir/root"
dpkg-deb -e "$deb" "$dir/control"
# One source: the conffiles and the units are the deploy files the server tests run from.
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
# Static-pie, stripped (its symbols in the -dbgsym package), and the same answer as the build's.
program=$dir/root/usr/lib/cgi-bin/wapdeck.cgi
readelf -lW "$program" | grep -q INTERP && fail "the packaged program has an interpreter: not static"
readelf -h "$program" | grep -q 'DYN (' || fail "the packaged program is not position-independent"
readelf -S "$program" | grep -qE '\.symtab|\.debug' && fail "the packaged program is not stripped"
cmp -s <(env -i "$program" </dev/null) <(env -i "$build/wapdeck.cgi" </dev/null) ||
  fail "the packaged program answers differently"
# The manual page is the tree's, and man finds it by the program's name where it is installed.
zcat "$dir/root/usr/share/man/man8/wapdeck.cgi.8.gz" | cmp -s - "$root/doc/wapdeck.cgi.8" ||
  fail "the packaged manual page is not doc/wapdeck.cgi.8"
[ "$(MANPATH="$dir/root/usr/share/man" man -w wapdeck.cgi 2>&1)" = "$dir/root/usr/share/man/man8/wapdeck.cgi.8.gz" ] ||
  fail "man -w wapdeck.cgi does not find the packaged page: $(MANPATH="$dir/root/usr/share/man" man -w wapdeck.cgi 2>&1)"
zcat "$dir/root/usr/share/doc/wapdeck/changelog.gz" | head -1 | grep -q "^wapdeck ($version) " ||
  fail "changelog.gz does not start with version $version"

# The same package under an earlier version number, for the booted test's upgrades and
# downgrades.
earlier=$version~earlier
dpkg-deb -R "$deb" "$dir/earlier" &&
  sed -i "s/^Version: .*/Version: $earlier/" "$dir/earlier/DEBIAN/control" &&
  dpkg-deb --root-owner-group -b "$dir/earlier" "$dir/wapdeck_${earlier}_$arch.deb" >/dev/null ||
  fail "the package could not be made again as $earlier"
[ "$(dpkg-deb -f "$dir/wapdeck_${earlier}_$arch.deb" Version 2>/dev/null)" = "$earlier" ] ||
  fail "the earlier package is not version $earlier"
rm -rf "$build/deb"
mkdir -p "$build/deb"
cp "$deb" "$dir/wapdeck_${earlier}_$arch.deb" "$build/deb/"

# Installed for real, each server its way, on throw-away copies of this machine, side by side.
scenarios=(apache-event apache-prefork lighttpd nginx)
install_scenario() { bash "$root/tests/integration/package_install_test.sh" "$deb" "$1"; }
at_once install_scenario "${scenarios[@]}"

wait "$lintian" || fail "lintian: $(grep -v 'running with root' "$dir/lintian.out")"
grep -v 'running with root' "$dir/lintian.out" | grep -q . && fail "lintian: $(cat "$dir/lintian.out")"
# An override must carry its reason in a comment.
grep -B1 '^wapdeck' "$root/debian/wapdeck.lintian-overrides" | grep -q '^#' ||
  fail "a lintian override without its reason"
checks_passed "package: $(basename "$deb") built by dpkg-buildpackage with its source and -dbgsym packages, lintian clean, installed, served by ${scenarios[*]}, removed and purged"
