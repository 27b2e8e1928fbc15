# Installs Debian packages that are missing: as root with apt-get, else it says what to install.
# Sourced by the other scripts.
ensure_packages() {
  local missing=()
  local package
  for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
      missing+=("$package")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "Missing Debian packages: ${missing[*]}" >&2
    echo "Install them with: sudo apt-get install ${missing[*]}" >&2
    exit 1
  fi
  echo "Installing ${missing[*]}" >&2
  apt-get update -q >&2
  # Servers are installed for the tests only: keep their packages from starting them system-wide.
  local policy=/usr/sbin/policy-rc.d
  local made_policy=false
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' >"$policy" && chmod +x "$policy" && made_policy=true
  fi
  local status=0
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}" >&2 ||
    status=$?
  if $made_policy; then rm -f "$policy"; fi
  return $status
}

BUILD_PACKAGES=(build-essential cmake libgtest-dev libfcgi-dev)
SERVER_PACKAGES=(curl lighttpd apache2 nginx fcgiwrap spawn-fcgi systemd strace procps kannel kannel-extras
  iproute2 util-linux dpkg-dev haproxy wrk)
CHECK_PACKAGES=(clang libclang-rt-14-dev clang-tidy clang-format cppcheck valgrind binutils lintian)
