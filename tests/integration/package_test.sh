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
files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $1, $NF}')
[ "$files" = "-rwxr-xr-x ./usr/lib/cgi-bin/wapdeck.cgi" ] || fail "package files: $files"
[ "$(dpkg-deb -f "$deb" Package)" = wapdeck ] || fail "package name $(dpkg-deb -f "$deb" Package)"
[ -z "$(dpkg-deb -f "$deb" Depends)" ] || fail "a static program needs no Depends: $(dpkg-deb -f "$deb" Depends)"
dpkg-deb -x "$deb" "$dir/root"
cmp -s "$dir/root/usr/lib/cgi-bin/wapdeck.cgi" "$dir/prefix/lib/cgi-bin/wapdeck.cgi" ||
  fail "the packaged program is not the installed one"

[ "$failures" -eq 0 ] || exit 1
echo "package: $(basename "$deb") holds /usr/lib/cgi-bin/wapdeck.cgi; install puts it in <prefix>/lib/cgi-bin"
