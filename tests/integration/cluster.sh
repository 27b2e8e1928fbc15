#!/usr/bin/env bash
# Several hosts, each a network namespace on one bridge: backends running the program as a
# FastCGI responder over TCP, two fronts (nginx straight to the responders; HAProxy to an nginx on
# each backend), a client running wrk at 64 connections. Faults are made on one backend while
# wrk runs; every answer is checked against the deck byte for byte.
#   cluster.sh PROGRAM                 every fault once, briefly; FAIL: on a miss
#   cluster.sh --bench SCRIPT PROGRAM  longer faults, then SCRIPT sourced while the cluster stands
#                                      (bench/cluster_rounds.sh: the scale rounds and the report)
# Everything it starts lives in the namespaces it makes, and goes with them when it ends.
. "$(dirname "${BASH_SOURCE[0]}")/../support/harness.sh"
bench=
if [ "${1:-}" = --bench ]; then bench=$(realpath "$2"); shift 2; fi
program=$(realpath "$1")
here=$(cd "$(dirname "$0")" && pwd)

scratch 755
prefix=wd$$  # namespace names: unique to this run
hosts=()

# The hosts: a switch holding the bridge, and one namespace per host with its eth0 on it. The
# addresses are from the range kept for benchmarking networks, and exist only in these namespaces.
net=198.18.0
client=$net.10 front_nginx=$net.2 front_haproxy=$net.3
backends=3
backend_address() { echo "$net.$((10 + $1))"; }
# Entering a host is entering its network namespace alone: the mount namespace stays this one,
# so nothing depends on / being a mount point (a plain chroot's is not) as with ip netns exec or
# ip -n.
netns() { echo "--net=/run/netns/$prefix-$1"; }
in_host() { local host=$1; shift; nsenter "$(netns "$host")" "$@"; }

cleanup() {
  local host pid
  exec 2>/dev/null  # not the shell's word on each background job that was killed
  # Whatever still runs in the namespaces was started by this script.
  for host in "${hosts[@]}"; do
    for pid in $(ip netns pids "$prefix-$host" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null; done
  done
  wait 2>/dev/null
  for host in "${hosts[@]}"; do ip netns del "$prefix-$host" 2>/dev/null; done
}
at_exit cleanup
deck=$dir/deck
env -i "$program" </dev/null >"$deck"

# A step of making the hosts: its failure is the test's own, and says so.
set_up() { "$@" 2>"$dir/set-up.err" || set_up_failed "$*: $(cat "$dir/set-up.err")"; }
add_host() {  # add_host NAME [ADDRESS]
  set_up ip netns add "$prefix-$1"
  hosts+=("$1")
  set_up in_host "$1" ip link set lo up
  [ $# -eq 2 ] || return 0
  set_up in_host switch ip link add "port-$1" type veth peer name eth0 netns "$prefix-$1"
  set_up in_host switch ip link set "port-$1" master bridge up
  set_up in_host "$1" ip addr add "$2/24" dev eth0
  set_up in_host "$1" ip link set eth0 up
}
add_host switch
set_up in_host switch ip link add bridge type bridge
set_up in_host switch ip link set bridge up
add_host client "$client"
add_host front "$front_nginx"
set_up in_host front ip addr add "$front_haproxy/24" dev eth0
for i in $(seq $backends); do add_host "backend$i" "$(backend_address "$i")"; done

# Cores: on a machine with enough of them, the client, the front and each backend get their own.
# Elsewhere every process shares all cores and the rates mean nothing (the short form's case).
cores=$(nproc)
if [ "$cores" -ge 14 ]; then
  client_cpus=0-3 front_cpus=4-7 front_workers=4 wrk_threads=4
  backend_cpus() { echo "$((6 + 2 * $1))-$((7 + 2 * $1))"; }
else
  client_cpus=0-$((cores - 1)) front_cpus=$client_cpus front_workers=2 wrk_threads=2
  backend_cpus() { echo "$client_cpus"; }
fi
workers=2  # responder processes per backend, sharing its socket

# --- the backends: the responder on port 9000, and an nginx on port 80 for HAProxy's path

responder_pid=()
start_responder() {  # start_responder I: spawn-fcgi binds the socket and becomes the responder
  local i=$1
  # Not through in_host: a function in the background is a subshell, and the PID must be the
  # responder's own (nsenter, env, taskset and spawn-fcgi -n each exec the next).
  nsenter "$(netns "backend$i")" env FCGI_WEB_SERVER_ADDRS="$front_nginx,127.0.0.1" WAPDECK_WORKERS=$workers \
    taskset -c "$(backend_cpus "$i")" spawn-fcgi -n -a 0.0.0.0 -p 9000 -- "$program" \
    </dev/null >>"$dir/responder$i.log" 2>&1 &
  responder_pid[$i]=$!
  for _ in $(seq 100); do
    [ -n "$(in_host "backend$i" ss -Hltn 'sport = :9000')" ] && return 0
    sleep 0.05
  done
  fail "the responder of backend$i does not listen: $(tail -3 "$dir/responder$i.log")"
  return 1
}
responder_pids() {  # the supervisor and its workers
  local pid=${responder_pid[$1]}
  echo "$pid" $(cat "/proc/$pid/task/$pid/children" 2>/dev/null)
}

nginx_common() {  # the parts of every nginx configuration here; $1 is its folder
  cat <<CONF
daemon off;
pid $1/nginx.pid;
error_log $1/error.log error;
$( [ "$(id -u)" -eq 0 ] && echo 'user root;' )
events { worker_connections 4096; }
CONF
}
http_common() {
  cat <<CONF
  access_log off;
  keepalive_requests 1000000;
  client_body_temp_path $1/body;
  fastcgi_temp_path $1/fastcgi;
  proxy_temp_path $1/proxy;
  uwsgi_temp_path $1/uwsgi;
  scgi_temp_path $1/scgi;
CONF
}
fastcgi_location() {
  cat <<CONF
    location / {
      include /etc/nginx/fastcgi_params;
      fastcgi_param SCRIPT_NAME "";
      fastcgi_param PATH_INFO \$uri;
      fastcgi_pass wapdeck;
      fastcgi_keep_conn on;
CONF
}

start_node_nginx() {  # an nginx on backend I, passing to the responder on the same host
  local i=$1 home=$dir/node$i
  mkdir -p "$home"
  cat >"$home/nginx.conf" <<CONF
$(nginx_common "$home")
worker_processes 1;
http {
$(http_common "$home")
  upstream wapdeck {
    server 127.0.0.1:9000;
    keepalive 16;
  }
  server {
    listen $(backend_address "$i"):80;
$(fastcgi_location)
      fastcgi_read_timeout 5s;
    }
  }
}
CONF
  nsenter "$(netns "backend$i")" taskset -c "$(backend_cpus "$i")" /usr/sbin/nginx -c "$home/nginx.conf" \
    -e "$home/error.log" </dev/null >>"$home/server.out" 2>&1 &
}

# --- the fronts

# nginx straight to the responders: a failed or silent backend is left for fail_timeout after
# max_fails, and the request goes to the next one, whatever its method, since a request changes
# nothing. The timeouts are short because the deck takes microseconds: a second without a byte
# means the backend is gone.
start_front_nginx() {  # start_front_nginx COUNT: an upstream of the first COUNT backends
  local count=$1 home=$dir/front-nginx i
  mkdir -p "$home"
  cat >"$home/nginx.conf" <<CONF
$(nginx_common "$home")
worker_processes $front_workers;
http {
$(http_common "$home")
  upstream wapdeck {
$(for i in $(seq "$count"); do echo "    server $(backend_address "$i"):9000 max_fails=1 fail_timeout=2s;"; done)
    keepalive 64;
  }
  server {
    listen $front_nginx:80 backlog=4096;
$(fastcgi_location)
      fastcgi_next_upstream error timeout non_idempotent;
      fastcgi_connect_timeout 500ms;
      fastcgi_send_timeout 1s;
      fastcgi_read_timeout 1s;
    }
  }
}
CONF
  nsenter "$(netns front)" taskset -c "$front_cpus" /usr/sbin/nginx -c "$home/nginx.conf" -e "$home/error.log" \
    </dev/null >>"$home/server.out" 2>&1 &
  front_pid=$!
}

# HAProxy to the nginx of each backend: health checks take a node out, and a request whose
# connection failed, timed out or came back 502/503/504 is tried once more on another node.
start_front_haproxy() {  # start_front_haproxy COUNT
  local count=$1 home=$dir/front-haproxy i
  mkdir -p "$home"
  cat >"$home/haproxy.cfg" <<CONF
global
  nbthread $front_workers
  maxconn 8192
defaults
  mode http
  timeout connect 500ms
  timeout client 30s
  timeout server 1s
  timeout http-keep-alive 30s
  retries 3
  option redispatch 1
  retry-on conn-failure empty-response response-timeout 502 503 504
frontend web
  bind $front_haproxy:80
  default_backend nodes
frontend stats
  bind $front_haproxy:8404
  stats enable
  stats uri /stats
backend nodes
  balance roundrobin
  option httpchk GET /
  http-check expect status 200
  default-server check inter 500ms fall 2 rise 2
$(for i in $(seq "$count"); do echo "  server backend$i $(backend_address "$i"):80"; done)
CONF
  nsenter "$(netns front)" taskset -c "$front_cpus" /usr/sbin/haproxy -db -f "$home/haproxy.cfg" \
    </dev/null >>"$home/server.out" 2>&1 &
  front_pid=$!
}

stop_front() { kill -TERM "$front_pid" 2>/dev/null; wait "$front_pid" 2>/dev/null; }

front_address() { [ "$1" = nginx ] && echo "$front_nginx" || echo "$front_haproxy"; }
wait_front() {  # wait_front NAME: until the front answers with the deck
  local url="http://$(front_address "$1")/" _
  for _ in $(seq 100); do
    in_host client curl -sf -o "$dir/first" "$url" && cmp -s "$dir/first" "$deck" && return 0
    sleep 0.1
  done
  fail "the $1 front does not answer with the deck"
  return 1
}

# What the fronts saw, as counters that only grow: "retried" is every try that failed and went
# to another backend (nginx: the upstream errors it logged; HAProxy: its retry counter);
# "in_flight" those that had reached the backend and got no answer (the request sent, the
# connection then closed, reset or silent), in the log of any nginx.
front_counts() {
  local retried in_flight
  in_flight=$(cat "$dir"/*/error.log 2>/dev/null |
    grep -cE 'while (sending request to|reading response header from) upstream')
  if [ "$1" = nginx ]; then
    retried=$(grep -c 'while .* upstream' "$dir/front-nginx/error.log" 2>/dev/null)
  else
    retried=$(in_host client curl -s "http://$front_haproxy:8404/stats;csv" |
      awk -F, '$1 == "nodes" && $2 == "BACKEND" {print $16}')
  fi
  echo "${retried:-0} ${in_flight:-0}"
}

# --- the faults, on backend 2; each takes the time it is given in seconds

fault_none() { sleep "$1"; }
fault_kill_worker() {
  local pids
  read -ra pids <<<"$(responder_pids 2)"
  kill -KILL "${pids[1]}"  # the supervisor starts another
  sleep "$1"
}
fault_kill_responder() {
  kill -KILL $(responder_pids 2)
  wait "${responder_pid[2]}" 2>/dev/null
  sleep "$1"
  start_responder 2
}
fault_link() {
  in_host switch ip link set port-backend2 down
  sleep "$1"
  in_host switch ip link set port-backend2 up
}
fault_stop() {
  local pids
  pids=$(responder_pids 2)
  kill -STOP $pids
  sleep "$1"
  kill -CONT $pids
}
fault_rolling() {  # every backend in turn: SIGTERM, wait for it to finish, a new responder
  local i
  for i in $(seq $backends); do
    kill -TERM "${responder_pid[$i]}"
    wait "${responder_pid[$i]}" 2>/dev/null
    start_responder "$i"
    sleep "$1"
  done
}
fault_names=(none kill_worker kill_responder link stop rolling)
declare -A fault_text=(
  [none]="none"
  [kill_worker]="SIGKILL of one worker; the supervisor starts another"
  [kill_responder]="SIGKILL of the whole responder, started again after the hold"
  [link]="the backend's link down for the hold, then up"
  [stop]="SIGSTOP of all its processes for the hold (every worker busy), then SIGCONT"
  [rolling]="rolling restart: each backend SIGTERM, then a new responder, the hold between"
)

epoch_ms() { local micro=${1/./}; echo $((10#$micro / 1000)); }  # of $EPOCHREALTIME

# One row: wrk at 64 connections for LENGTH seconds; the fault starts after LEAD seconds.
declare -A row
run_row() {  # run_row FRONT FAULT LEAD HOLD LENGTH
  local front=$1 fault=$2 lead=$3 hold=$4 length=$5 out=$dir/wrk-$1-$2
  local before after
  read -ra before <<<"$(front_counts "$front")"
  nsenter "$(netns client)" env WAPDECK_DECK="$deck" taskset -c "$client_cpus" wrk -t"$wrk_threads" -c64 \
    -d"${length}s" --timeout 10s -s "$here/cluster_check.lua" "http://$(front_address "$front")/" \
    >"$out" 2>&1 &
  local wrk_pid=$!
  sleep "$lead"
  local fault_start=$EPOCHREALTIME
  "fault_$fault" "$hold"
  local fault_end=$EPOCHREALTIME
  wait "$wrk_pid"
  local result
  result=$(grep '^cluster-result' "$out") || { fail "$front/$fault: wrk said: $(cat "$out")"; return 1; }
  row=()
  local pair
  for pair in ${result#cluster-result }; do row[${pair%%=*}]=${pair#*=}; done
  row[sockets]=$((row[connect] + row[read] + row[write] + row[timeout]))
  row[failed]=$((row[status] + row[wrong] + row[sockets]))
  row[sent]=$((row[answered] + row[sockets]))
  read -ra after <<<"$(front_counts "$front")"
  row[retried]=$((after[0] - before[0]))
  row[in_flight]=$((after[1] - before[1]))
  printf '%s\n' "$front|$fault|${row[sent]}|${row[good]}|${row[failed]}|${row[wrong]}|${row[retried]}|${row[in_flight]}|${row[max_ms]}|${row[silence_ms]}" \
    >>"$dir/rows"
  # The answers in each 100 ms from wrk's start, and the fault's window, in the same clock.
  local start counts window="0 0"
  read -r start counts < <(sed -n 's/^cluster-timeline start_ms=\([0-9]*\) counts=/\1 /p' "$out")
  [ "$fault" = none ] || window="$(epoch_ms "$fault_start") $(epoch_ms "$fault_end")"
  printf '%s\t%s\t%s\t%s\t%s\n' "$front" "${fault_text[$fault]}" "$start" "${window/ /$'\t'}" "$counts" \
    >>"$dir/timeline"
  echo "$front, $fault: ${row[sent]} sent, ${row[good]} right, ${row[failed]} failed" \
    "(${row[status]} not 200, ${row[wrong]} wrong bytes, ${row[sockets]} socket errors)," \
    "${row[retried]} retried by the front (${row[in_flight]} in flight), slowest ${row[max_ms]} ms, silence ${row[silence_ms]} ms"
  [ "${row[wrong]}" = 0 ] || fail "$front/$fault: ${row[wrong]} answers were not the deck"
  # The fronts retry a request that was in flight on a killed process, so none may fail at all.
  [ "${row[failed]}" = 0 ] || fail "$front/$fault: ${row[failed]} requests failed"
  [ "${row[good]}" -gt 0 ] || fail "$front/$fault: no answer at all"
}

# --- the run

for i in $(seq $backends); do start_responder "$i" && start_node_nginx "$i"; done

# The address check: the client host is not in FCGI_WEB_SERVER_ADDRS, so the responder closes
# its connection at once, saying so.
in_host client bash -c "exec 3<>/dev/tcp/$(backend_address 1)/9000 && timeout 5 cat <&3" >/dev/null 2>&1
grep -q "refused a connection from $client: not in FCGI_WEB_SERVER_ADDRS" "$dir/responder1.log" ||
  fail "a connection from $client was not refused with a log line: $(tail -3 "$dir/responder1.log")"

if [ -n "$bench" ]; then lead=5 hold=5 length=20; else lead=1 hold=1.5 length=5; fi
load_before=$(cut -d' ' -f1 /proc/loadavg)
for front in nginx haproxy; do
  "start_front_$front" $backends
  wait_front "$front" || continue
  for fault in "${fault_names[@]}"; do
    # A rolling restart holds between backends: the row lasts as long as the three.
    extra=0; [ "$fault" = rolling ] && extra=$((2 * ${hold%.*} + 2))
    run_row "$front" "$fault" "$lead" "$hold" $((length + extra))
  done
  stop_front
done

# Responders that logged anything but the refusal above, the replaced worker, and their start and
# stop lines.
for i in $(seq $backends); do
  grep -vE 'refused a connection from|^wapdeck: worker [0-9]+ was killed by signal 9; starting another in 1 s$|^wapdeck: (starting |stopped after |status: |supervisor: )' \
    "$dir/responder$i.log" >"$dir/unexpected$i"
  [ -s "$dir/unexpected$i" ] && echo "backend$i logged: $(head -5 "$dir/unexpected$i")"
done

# The bench's rounds, while the cluster stands.
if [ -n "$bench" ]; then . "$bench"; fi
[ "$failures" -eq 0 ] || { echo "$failures checks failed"; exit 1; }
echo "cluster: all checks passed"
