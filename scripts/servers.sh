# Makes every web server's configuration from its file in deploy/, with the program's path and
# the port filled in, and starts the server on 127.0.0.1. Sourced by scripts/serve, the
# integration tests and the benchmark, so that all three serve what the tests check.
#   lighttpd_config PORT PROGRAM DIR [fastcgi] [bare]     prints lighttpd's configuration
#   start_server NAME PORT PROGRAM DIR [bare]
# NAME is lighttpd, apache-cgid, apache-cgi or nginx (CGI), or lighttpd-fastcgi, nginx-fastcgi
# (the systemd units), nginx-fastcgi-spawn (spawn-fcgi) or apache-fastcgi (FastCGI). DIR is a
# private folder for the server's files; the server's PIDs are appended to DIR/pids, and
# stop_servers DIR ends them. Each server
# runs in a session of its own: Apache, stopping in the foreground, signals its whole process
# group, which would otherwise be the caller's.

deploy_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/../deploy" && pwd)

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

# "bare": the line of a deploy file that labels the answer with the deck's charset commented
# out, as each file tells an operator who needs the bare label to do.
bare_label() {
  sed -E 's/^([[:space:]]*)([^#[:space:]].*ks_c_5601-1987)/\1#\2/'
}

# DIR is a private folder for the document root, the logs and the FastCGI socket; "fastcgi"
# serves the program through mod_fastcgi (wapdeck-fastcgi.conf) instead of mod_cgi. The access
# log goes to $LIGHTTPD_ACCESS_LOG when that is set.
lighttpd_config() {
  local port=$1 program=$2 dir=$3 deploy=wapdeck.conf label= word fragment
  for word in "${@:4}"; do
    case $word in
      fastcgi) deploy=wapdeck-fastcgi.conf ;;
      bare) label=bare ;;
      *) echo "lighttpd_config: unknown word $word" >&2; return 2 ;;
    esac
  done
  mkdir -p "$dir/htdocs"
  fragment=$(sed -e "s|/usr/lib/cgi-bin/wapdeck.cgi|$program|" -e "s|/run/lighttpd/|$dir/|" \
    "$deploy_dir/lighttpd/$deploy")
  if [ "$label" = bare ]; then fragment=$(printf '%s\n' "$fragment" | bare_label); fi
  cat <<CONF
server.document-root = "$dir/htdocs"
server.bind = "127.0.0.1"
server.port = $port
server.errorlog = "$dir/error.log"
server.modules = ("mod_accesslog")
accesslog.filename = "${LIGHTTPD_ACCESS_LOG:-$dir/access.log}"
$fragment
CONF
}

start_lighttpd() {
  local port=$1 program=$2 dir=$3 label=${4:-}
  lighttpd_config "$port" "$program" "$dir" $label >"$dir/lighttpd.conf"
  setsid /usr/sbin/lighttpd -D -f "$dir/lighttpd.conf" </dev/null >>"$dir/server.out" 2>&1 &
  echo $! >>"$dir/pids"
  wait_for_port "$port" $!
}

# The program where www-data may run it (it may not reach into the build folder): DIR/cgi-bin,
# unless it is the one installed in /usr/lib/cgi-bin.
copy_program() {
  local program=$1 dir=$2
  [ "$program" = /usr/lib/cgi-bin/wapdeck.cgi ] && { echo "$program"; return; }
  mkdir -p "$dir/cgi-bin"
  cp "$program" "$dir/cgi-bin/wapdeck.cgi"
  echo "$dir/cgi-bin/wapdeck.cgi"
}

start_apache() {
  local mpm=$1 cgi=$2 port=$3 program=$4 dir=$5 label=${6:-}
  program=$(copy_program "$program" "$dir")
  local fragment
  fragment=$(sed -e "s|/usr/lib/cgi-bin/wapdeck.cgi|$program|" -e "s|/usr/lib/cgi-bin|$dir/cgi-bin|" \
    -e "s|/run/|$dir/|g" "$deploy_dir/apache/wapdeck.conf")
  run_apache "$mpm" "$cgi" "$port" "$dir" "$fragment" "$label"
}

# Runs Apache with the MPM, the further modules and the configuration fragment.
run_apache() {
  local mpm=$1 modules=$2 port=$3 dir=$4 fragment=$5 label=$6
  if [ "$label" = bare ]; then fragment=$(printf '%s\n' "$fragment" | bare_label); fi
  local moduledir=/usr/lib/apache2/modules module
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
LoadModule mpm_${mpm}_module $moduledir/mod_mpm_${mpm}.so
LoadModule authz_core_module $moduledir/mod_authz_core.so
LoadModule alias_module $moduledir/mod_alias.so
$(for module in $modules; do echo "LoadModule ${module}_module $moduledir/mod_${module}.so"; done)
LoadModule setenvif_module $moduledir/mod_setenvif.so
LoadModule env_module $moduledir/mod_env.so
LoadModule headers_module $moduledir/mod_headers.so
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

# With no responder on the socket in DIR, the file's CGI path: fcgiwrap. Its parameters file goes
# into DIR, where nginx looks for the file it includes.
start_nginx() {
  local port=$1 program=$2 dir=$3 label=${4:-}
  local upstream fragment params
  upstream=$(sed "s|/run/|$dir/|g" "$deploy_dir/nginx/wapdeck-fastcgi-upstream.conf")
  fragment=$(sed -e "s|unix:/run/fcgiwrap.socket|unix:$dir/fcgiwrap.sock|" -e "s|/run/|$dir/|g" \
    "$deploy_dir/nginx/wapdeck.conf")
  params=$(sed -e "s|/usr/lib/cgi-bin/wapdeck.cgi|$program|" \
    -e "s|include fastcgi_params;|include /etc/nginx/fastcgi_params;|" \
    "$deploy_dir/nginx/wapdeck_params")
  if [ "$label" = bare ]; then params=$(printf '%s\n' "$params" | bare_label); fi
  printf '%s\n' "$params" >"$dir/wapdeck_params"
  setsid /usr/sbin/fcgiwrap -c 8 -s "unix:$dir/fcgiwrap.sock" </dev/null >>"$dir/server.out" 2>&1 &
  echo $! >>"$dir/pids"
  run_nginx "$port" "$dir" "$upstream" "$fragment"
}

# Runs nginx with the configuration at the http { } level and the fragment inside its server.
run_nginx() {
  local port=$1 dir=$2 http=$3 fragment=$4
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
  $http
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

# The FastCGI responder, started as deploy/ starts it, with its socket in DIR instead of /run.
# Its PID goes to DIR/responder too.

# unit_values FILE KEY: the values of a systemd unit's KEY= lines, one a line.
unit_values() { sed -n "s/^$2=//p" "$1"; }

# As the units in deploy/systemd (or those in UNITS) have systemd start it: the socket, its owner,
# its mode and the commands run once it listens (ExecStartPost=) from wapdeck.socket, with /run/
# in its paths made DIR/ (or RUN/); the command, its
# environment and its user from wapdeck.service. The variables WAPDECK_WORKERS,
# WAPDECK_MENU_HOST and WAPDECK_HEADLINE_ADDRESS, when set, are passed on as an Environment= line
# would. systemd is not needed: systemd-socket-activate hands the socket over as systemd does
# (LISTEN_FDS, LISTEN_PID) when the first connection arrives, and setpriv takes the service's
# user.
#   start_responder_systemd PROGRAM DIR [UNITS RUN]
start_responder_systemd() {
  local program=$1 dir=$2 units=${3:-$deploy_dir/systemd} run=${4:-$2}
  local socket=$units/wapdeck.socket
  local service=$units/wapdeck.service
  local listen options=() assignment name
  listen=$(unit_values "$socket" ListenStream | sed "s|^/run/|$run/|")
  for assignment in $(unit_values "$service" Environment); do options+=(-E "$assignment"); done
  for name in WAPDECK_WORKERS WAPDECK_MENU_HOST WAPDECK_HEADLINE_ADDRESS; do
    if [ -n "${!name:-}" ]; then options+=(-E "$name=${!name}"); fi
  done
  if [ "$(id -u)" -eq 0 ]; then
    program=$(copy_program "$program" "$dir")
    options+=(setpriv --reuid="$(unit_values "$service" User)" --regid="$(unit_values "$service" Group)"
      --init-groups)
  fi
  # shellcheck disable=SC2046  # ExecStart is a command line, split as systemd splits it
  mkdir -p "$(dirname "$listen")"
  setsid systemd-socket-activate -l "$listen" "${options[@]}" \
    $(unit_values "$service" ExecStart | sed "s|/usr/lib/cgi-bin/wapdeck.cgi|$program|") \
    </dev/null >>"$dir/server.out" 2>&1 &
  echo $! >>"$dir/pids"
  echo $! >"$dir/responder"
  for _ in $(seq 100); do [ -S "$listen" ] && break; sleep 0.1; done
  [ -S "$listen" ] || return 1
  if [ "$(id -u)" -eq 0 ]; then
    chown "$(unit_values "$socket" SocketUser):$(unit_values "$socket" SocketGroup)" "$listen" &&
      chmod "$(unit_values "$socket" SocketMode)" "$listen" || return 1
  fi
  local command
  while read -r command; do
    # shellcheck disable=SC2086  # a command line, split as systemd splits it
    ${command//\/run\//$run/} || return 1
  done < <(unit_values "$socket" ExecStartPost)
}

# As deploy/spawn-fcgi/wapdeck-fastcgi starts it; it runs as www-data only when started as root.
start_responder_spawn() {
  local program=$1 dir=$2
  [ "$(id -u)" -eq 0 ] && program=$(copy_program "$program" "$dir")
  sed -e "s|/usr/lib/cgi-bin/wapdeck.cgi|$program|" -e "s|/run/|$dir/|g" \
    "$deploy_dir/spawn-fcgi/wapdeck-fastcgi" >"$dir/wapdeck-fastcgi"
  if [ "$(id -u)" -ne 0 ]; then sed -i -E 's/ -[UGug] www-data//g' "$dir/wapdeck-fastcgi"; fi
  setsid sh "$dir/wapdeck-fastcgi" </dev/null >>"$dir/server.out" 2>&1 &
  echo $! >>"$dir/pids"
  echo $! >"$dir/responder"
  for _ in $(seq 100); do [ -S "$dir/wapdeck/socket" ] && return 0; sleep 0.1; done
  return 1
}

# lighttpd starts the responder itself (bin-path), from deploy/lighttpd/wapdeck-fastcgi.conf.
start_lighttpd_fastcgi() {
  local port=$1 program=$2 dir=$3 label=${4:-}
  lighttpd_config "$port" "$program" "$dir" fastcgi $label >"$dir/lighttpd.conf"
  setsid /usr/sbin/lighttpd -D -f "$dir/lighttpd.conf" </dev/null >>"$dir/server.out" 2>&1 &
  echo $! >>"$dir/pids"
  wait_for_port "$port" $!
}

# nginx from deploy/nginx/wapdeck-fastcgi*.conf, the responder started by STARTER (systemd or
# spawn).
start_nginx_fastcgi() {
  local starter=$1 port=$2 program=$3 dir=$4 label=${5:-}
  "start_responder_$starter" "$program" "$dir" || return 1
  local upstream fragment
  upstream=$(sed "s|/run/|$dir/|g" "$deploy_dir/nginx/wapdeck-fastcgi-upstream.conf")
  fragment=$(sed -e "s|include fastcgi_params;|include /etc/nginx/fastcgi_params;|" \
    "$deploy_dir/nginx/wapdeck-fastcgi.conf")
  if [ "$label" = bare ]; then fragment=$(printf '%s\n' "$fragment" | bare_label); fi
  run_nginx "$port" "$dir" "$upstream" "$fragment"
}

# Apache's mod_proxy_fcgi from deploy/apache/wapdeck-fastcgi.conf, the responder started by the
# systemd units.
start_apache_fastcgi() {
  local port=$1 program=$2 dir=$3 label=${4:-}
  start_responder_systemd "$program" "$dir" || return 1
  run_apache event "proxy proxy_fcgi" "$port" "$dir" \
    "$(sed "s|/run/|$dir/|g" "$deploy_dir/apache/wapdeck-fastcgi.conf")" "$label"
}

start_server() {
  local name=$1
  shift
  case $name in
    lighttpd) start_lighttpd "$@" ;;
    apache-cgid) start_apache event cgid "$@" ;;
    apache-cgi) start_apache prefork cgi "$@" ;;
    nginx) start_nginx "$@" ;;
    lighttpd-fastcgi) start_lighttpd_fastcgi "$@" ;;
    nginx-fastcgi) start_nginx_fastcgi systemd "$@" ;;
    # The spawn-fcgi path also runs the responder in several processes, as its comment suggests.
    nginx-fastcgi-spawn) WAPDECK_WORKERS=4 start_nginx_fastcgi spawn "$@" ;;
    apache-fastcgi) start_apache_fastcgi "$@" ;;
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
