# Installs Debian packages that are missing: as root with apt-get, else it says what to install.
# Sourced by the other scripts.
#
# The web servers and gateways among them, and podman, are installed for the tests, which start
# each in a folder of their own: their packages may not start them (three want port 80, podman
# its API socket and restart services), and whatever boot links their installs made are taken
# away again. Everything else, fcgiwrap's socket included, is
# installed as an administrator installs it.
DAEMON_PACKAGES=(apache2 nginx lighttpd haproxy kannel kannel-extras php-fpm podman)

ensure_packages() {
  local missing=() daemons=() others=() package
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
  for package in "${missing[@]}"; do
    if [[ " ${DAEMON_PACKAGES[*]} " == *" $package "* ]]; then daemons+=("$package"); else others+=("$package"); fi
  done
  echo "Installing ${missing[*]}" >&2
  apt-get update -q >&2 || return
  if [ ${#daemons[@]} -gt 0 ]; then install_stopped "${daemons[@]}" || return; fi
  if [ ${#others[@]} -gt 0 ]; then apt_install "${others[@]}" || return; fi
}

apt_install() {
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "$@" >&2
}

# The units and init scripts started at boot, one a line.
started_at_boot() {
  {
    find /etc/systemd/system -mindepth 2 -maxdepth 2 -path '*.wants/*' -printf '%f\n' 2>/dev/null
    find /etc/rc[2-5].d -name 'S*' -printf '%f\n' 2>/dev/null | sed 's/^S[0-9]*//'
  } | sort -u
}

# Installs the packages with their services kept from starting (unless this machine's own
# policy-rc.d says otherwise), and takes away the boot links their installs made, the way an
# administrator disables a service: an upgrade leaves it disabled.
install_stopped() {
  local policy=/usr/sbin/policy-rc.d made_policy=false status=0 before name names=()
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' >"$policy" && chmod +x "$policy" && made_policy=true
  fi
  before=$(started_at_boot)
  apt_install "$@" || status=$?
  if $made_policy; then rm -f "$policy"; fi
  for name in $(comm -13 <(printf '%s\n' "$before") <(started_at_boot)); do
    case $name in
      *.service | *.socket | *.timer | *.path) systemctl disable --no-reload --quiet "$name" ;;
      *) update-rc.d "$name" disable >/dev/null 2>&1 ;;
    esac
    names+=("$(sed -E 's/\.(service|socket|timer|path)$//' <<<"$name")")
  done
  if [ ${#names[@]} -gt 0 ]; then
    echo "Installed for the tests, not started now nor at boot: $(printf '%s\n' "${names[@]}" | sort -u | paste -sd' ')" >&2
  fi
  return $status
}

BUILD_PACKAGES=(build-essential cmake)
TEST_PACKAGES=(libgtest-dev curl lighttpd apache2 nginx fcgiwrap spawn-fcgi systemd strace procps
  kannel kannel-extras iproute2 util-linux dpkg-dev haproxy wrk python3
  debhelper apache2-dev dh-exec mmdebstrap systemd-container piuparts
  podman buildah runc catatonit iptables containernetworking-plugins python3-yaml)
CHECK_PACKAGES=(clang libclang-rt-14-dev clang-tidy clang-format cppcheck valgrind binutils lintian)
BENCH_PACKAGES=(libfcgi-dev)
