# Starts a web server on 127.0.0.1 from the configuration in deploy/, with the program's path and
# the port filled in. Sourced by the integration tests.
#   start_server NAME PORT PROGRAM DIR [charset]
# NAME is lighttpd, apache-cgid, apache-cgi or nginx. DIR is a private folder for the server's
# files; the server's PIDs are appended to DIR/pids, and stop_servers DIR ends them. Each server
# runs in a session of its own: Apache, stopping in the foreground, signals its whole process
# group, which would otherwise be the caller's.

integration_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

# Waits until something answers on the port, or fails after about ten seconds.
wait_for_port() {
  local port=$1 pid=$2
  for _ in $(seq 100); do
    curl -s -o /dev/null "http://127.0.0.1:$port/" && return 0
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

uncomment_charset() {  # the deploy files' optional charset lines start with "#" and no space
  sed -E 's/^([[:space:]]*)#([^ ])/\1\2/'
}

start_lighttpd() {
  local port=$1 program=$2 dir=$3 charset=${4:-}
  "$integration_root/scripts/lighttpd-config" "$port" "$program" "$dir" $charset >"$dir/lighttpd.conf"
  setsid /usr/sbin/lighttpd -D -f "$dir/lighttpd.conf" </dev/null >>"$dir/server.out" 2>&1 &
  echo $! >>"$dir/pids"
  wait_for_port "$port" $!
}

start_apache() {
  local mpm=$1 cgi=$2 port=$3 program=$4 dir=$5 charset=${6:-}
  # Apache runs the program as www-data, who may not reach into the build folder: use a copy.
  local programdir=$dir/cgi-bin
  mkdir -p "$programdir"
  cp "$program" "$programdir/wapdeck.cgi"
  program=$programdir/wapdeck.cgi
  local fragment
  fragment=$(sed -e "s|/usr/lib/cgi-bin/wapdeck.cgi|$program|" -e "s|/usr/lib/cgi-bin|$programdir|" \
    "$integration_root/deploy/apache/wapdeck.conf")
  if [ "$charset" = charset ]; then fragment=$(printf '%s\n' "$fragment" | uncomment_charset); fi
  local modules=/usr/lib/apache2/modules
  mkdir -p "$dir/htdocs"
  cat >"$dir/httpd.conf" <<CONF
ServerName 127.0.0.1
Listen 127.0.0.1:$port
PidFile $dir/httpd.pid
DefaultRuntimeDir $dir
Mutex file:$dir default
ErrorLog $dir/error.log
LogFormat "%h \"%r\" %>s %b" short
CustomLog $dir/access.log short
DocumentRoot $dir/htdocs
LoadModule mpm_${mpm}_module $modules/mod_mpm_${mpm}.so
LoadModule authz_core_module $modules/mod_authz_core.so
LoadModule alias_module $modules/mod_alias.so
LoadModule ${cgi}_module $modules/mod_${cgi}.so
LoadModule env_module $modules/mod_env.so
LoadModule headers_module $modules/mod_headers.so
<IfModule cgid_module>
  ScriptSock $dir/cgid.sock
</IfModule>
$( [ "$(id -u)" -eq 0 ] && printf 'User www-data\nGroup www-data\n' )
$fragment
CONF
  setsid /usr/sbin/apache2 -f "$dir/httpd.conf" -DFOREGROUND </dev/null >>"$dir/server.out" 2>&1 &
  echo $! >>"$dir/pids"
  wait_for_port "$port" $!
}

start_nginx() {
  local port=$1 program=$2 dir=$3 charset=${4:-}
  local fragment
  fragment=$(sed -e "s|/usr/lib/cgi-bin/wapdeck.cgi|$program|" \
    -e "s|unix:/run/fcgiwrap.socket|unix:$dir/fcgiwrap.sock|" \
    -e "s|include fastcgi_params;|include /etc/nginx/fastcgi_params;|" \
    "$integration_root/deploy/nginx/wapdeck.conf")
  if [ "$charset" = charset ]; then fragment=$(printf '%s\n' "$fragment" | uncomment_charset); fi
  setsid /usr/sbin/fcgiwrap -c 8 -s "unix:$dir/fcgiwrap.sock" </dev/null >>"$dir/server.out" 2>&1 &
  echo $! >>"$dir/pids"
  cat >"$dir/nginx.conf" <<CONF
daemon off;
pid $dir/nginx.pid;
error_log $dir/error.log;
$( [ "$(id -u)" -eq 0 ] && echo 'user root;' )
events {}
http {
  access_log $dir/access.log;
  client_body_temp_path $dir/body;
  fastcgi_temp_path $dir/fastcgi;
  proxy_temp_path $dir/proxy;
  uwsgi_temp_path $dir/uwsgi;
  scgi_temp_path $dir/scgi;
  server {
    listen 127.0.0.1:$port;
    $fragment
  }
}
CONF
  setsid /usr/sbin/nginx -e "$dir/error.log" -c "$dir/nginx.conf" </dev/null >>"$dir/server.out" 2>&1 &
  echo $! >>"$dir/pids"
  wait_for_port "$port" $!
}

start_server() {
  local name=$1
  shift
  case $name in
    lighttpd) start_lighttpd "$@" ;;
    apache-cgid) start_apache event cgid "$@" ;;
    apache-cgi) start_apache prefork cgi "$@" ;;
    nginx) start_nginx "$@" ;;
    *) echo "unknown server $name" >&2; return 2 ;;
  esac
}

stop_servers() {
  local dir=$1 pid
  [ -f "$dir/pids" ] || return 0
  # Each server leads a process group of its own: end the group, so that workers a server
  # forked (fcgiwrap's, for one) go with it.
  for pid in $(cat "$dir/pids"); do kill -TERM -- "-$pid" 2>/dev/null || kill "$pid" 2>/dev/null || true; done
  for pid in $(cat "$dir/pids"); do wait "$pid" 2>/dev/null || true; done
  rm -f "$dir/pids"
}

# A free port on 127.0.0.1, chosen by the kernel.
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])' 2>/dev/null ||
    echo $((20000 + RANDOM % 20000))
}
