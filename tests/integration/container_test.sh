#!/usr/bin/env bash
# The responder's image (deploy/container/) and its pod (deploy/kubernetes/) under podman, as an
# operator runs them: the image built as README says (its size, no shell in it, the same digest
# twice), run hardened over TCP and over a UNIX socket, then the manifest played with local
# stand-ins for the images it names (the nginx one made with buildah from Debian's nginx), two
# pods behind a host's nginx, each pod stopped and replaced under load with every answer checked.
#   container_test.sh BUILD_DIR
# podman gets a configuration and a storage of the test's own under BUILD_DIR, and the whole test
# runs in network and mount namespaces of its own: the pods' bridge, their addresses, their
# published ports and the packet filter's rules exist only there, and what podman and the network
# plugins write under /var/lib whatever their configuration says (an image cache, the plugins'
# results) lands in the test's folder. What they could leave in /etc, /var/lib and /run is
# recorded before and judged after.
. "$(dirname "${BASH_SOURCE[0]}")/../support/harness.sh"
here=$root/tests/integration
build=$(cd "$1" && pwd)
if [ -z "${WAPDECK_IN_NAMESPACES:-}" ]; then
  [ "$(id -u)" -eq 0 ] || set_up_failed "the container test runs podman as root"
  error=$(unshare --net --mount -- true 2>&1) || set_up_failed "no private namespaces: $error"
  # Network namespaces of others come and go in /run/netns; podman's are named cni-*.
  listing() { { find /etc /var/lib/containers /var/lib/cni /run/containers /run/libpod; ls -d /run/netns/cni-*; } 2>/dev/null | sort; }
  before=$(listing)
  WAPDECK_IN_NAMESPACES=1 unshare --net --mount -- bash "$0" "$@"
  status=$?
  left=$(comm -13 <(printf '%s\n' "$before") <(listing))
  [ -z "$left" ] || { echo "FAIL: left on the machine: $(echo $left | head -c 600)"; status=1; }
  exit $status
fi
ip link set lo up || set_up_failed "no loopback in the private network namespace"
. "$root/scripts/servers.sh"

# A step of the test's own: its failure says so and ends the test.
set_up() { "$@" >"$dir/set-up.out" 2>&1 || { echo "FAIL: set-up: $*: $(tail -5 "$dir/set-up.out")"; exit 1; }; }

dir=$(mktemp -d "$build/container-test.XXXXXX")
chmod 755 "$dir"
mkdir -p "$dir/var-lib/upper" "$dir/var-lib/work"
mount -t overlay overlay -o "lowerdir=/var/lib,upperdir=$dir/var-lib/upper,workdir=$dir/var-lib/work" /var/lib ||
  { echo "FAIL: set-up: no overlay over /var/lib"; rm -rf "$dir"; exit 1; }
export CONTAINERS_CONF=$dir/containers.conf
podman() { command podman --root "$dir/storage" --runroot "$dir/run" "$@"; }
buildah() { command buildah --root "$dir/storage" --runroot "$dir/run" "$@"; }
wrk_pid=
cleanup() {
  [ -n "$wrk_pid" ] && kill "$wrk_pid" 2>/dev/null
  stop_servers "$dir/front" 2>/dev/null
  podman pod rm -a -f -t 0 >/dev/null 2>&1
  podman rm -a -f -t 0 >/dev/null 2>&1
  # Each container's monitor runs podman once more when the container has ended; without this
  # test's configuration, gone with its folder, that run would make podman's default files.
  for _ in $(seq 200); do pgrep -f -- "$dir/storage" >/dev/null || break; sleep 0.1; done
  podman system reset -f >/dev/null 2>&1
  umount /var/lib
  rm -rf "$dir"
}
at_exit cleanup

# runc: crun refuses this kind of machine's cgroup layout. podman's default ulimits are above this
# root's hard limits, and runc cannot set them (setrlimit: Operation not permitted): ulimits within
# them, at most the figures tried on this kind of machine.
hard_limit() { local n; n=$(ulimit -H "$1"); [ "$n" = unlimited ] && n=$2; echo $((n < $2 ? n : $2)); }
cat >"$CONTAINERS_CONF" <<CONF
[containers]
default_ulimits = ["nofile=$(hard_limit -n 65536):$(hard_limit -n 65536)", "nproc=$(hard_limit -u 32768):$(hard_limit -u 32768)"]
[engine]
runtime = "runc"
cgroup_manager = "cgroupfs"
events_logger = "file"
events_logfile_path = "$dir/events.log"
tmp_dir = "$dir/tmp"
[network]
network_config_dir = "$dir/networks"
CONF
# A bridge with addresses from the range kept for benchmarking networks, its address book in the
# test's folder rather than /var/lib/cni.
network=wapdeck-test
set_up podman network create --subnet 198.18.7.0/24 "$network"
set_up python3 - "$dir/networks/$network.conflist" "$dir/cni" <<'PY'
import json, sys
path, data = sys.argv[1:]
conf = json.load(open(path))
for plugin in conf["plugins"]:
    if "ipam" in plugin:
        plugin["ipam"]["dataDir"] = data
json.dump(conf, open(path, "w"), indent=2)
PY

deck=$dir/deck
env -i "$build/wapdeck.cgi" </dev/null >"$deck"
labelled="text/vnd.wap.wml; charset=ks_c_5601-1987"

# --- the image, built as README says

set_up cmake --install "$build" --strip --prefix "$dir/image"
build_image() {  # build_image TAG [OPTION]: the image's digest
  podman build -q "${@:2}" --timestamp 0 -f "$root/deploy/container/Containerfile" -t "$1" \
    "$dir/image" >/dev/null && podman image inspect --format '{{.Digest}}' "$1"
}
image=localhost/wapdeck:test
digest=$(build_image "$image") || { echo "FAIL: the image does not build: $(build_image "$image" 2>&1 | tail -3)"; exit 1; }
again=$(build_image localhost/wapdeck:again --no-cache)
[ "$digest" = "$again" ] || fail "the same program gave two digests: $digest, $again"
size=$(podman image inspect --format '{{.Size}}' "$image")
echo "image: $size bytes, digest $digest, the same built again without the cache"
[ "$size" -lt 1048576 ] || fail "the image has $size bytes, 1 MiB or more"
files=$(mount=$(podman image mount "$image") && cd "$mount" && find . -mindepth 1 | sort)
podman image unmount "$image" >/dev/null
[ "$files" = ./wapdeck.cgi ] || fail "the image holds more than the program: $(echo $files)"
if podman run --rm --network none --entrypoint /bin/sh "$image" -c true >/dev/null 2>&1; then fail "the image has a shell"; fi
[ "$(podman image inspect --format '{{.Config.User}} {{.Config.StopSignal}}' "$image")" = "65532:65532 SIGTERM" ] ||
  fail "the image's user and stop signal: $(podman image inspect --format '{{.Config.User}} {{.Config.StopSignal}}' "$image")"

# --- the hardened run: the host's nginx in front, from deploy/nginx/, passing to the container

hardened=(--read-only --cap-drop all --security-opt no-new-privileges)
# front SERVER_LINE: the host's nginx on port 8080 with the project's files, its upstream's server
# made SERVER_LINE; serves until stop_servers.
front() {
  local upstream fragment
  mkdir -p "$dir/front"
  upstream=$(sed "s|server unix:/run/wapdeck/socket;|$1|" "$root/deploy/nginx/wapdeck-fastcgi-upstream.conf")
  fragment=$(sed "s|include fastcgi_params;|include /etc/nginx/fastcgi_params;|" "$root/deploy/nginx/wapdeck-fastcgi.conf")
  run_nginx 8080 "$dir/front" "$upstream" "$fragment"
}
# served WHAT URL: the answer at URL must be 200, labelled, the deck byte for byte.
served() {
  local what=$1 url=$2 code type
  read -r code type < <(curl -sS -o "$dir/body" -w '%{http_code} %{content_type}\n' "$url" 2>&1)
  [ "$code" = 200 ] && [ "$type" = "$labelled" ] && cmp -s "$dir/body" "$deck" && return 0
  fail "$what: $code $type, $(head -c 200 "$dir/body" | tr -c '[:print:]' .)"
  return 1
}
# The serving process of CONTAINER as the kernel sees it: user, capabilities, no_new_privs, filter.
confinement() {
  local pid
  pid=$(podman inspect --format '{{.State.Pid}}' "$1")
  awk '/^Uid:/ {u=$2} /^CapEff:/ {c=$2} /^NoNewPrivs:/ {n=$2} /^Seccomp:/ {s=$2} END {print u, c, n, s}' "/proc/$pid/status"
}
# stopped CONTAINER WHAT: podman stop drains it to exit 0, its stop line logged.
stopped() {
  podman stop -t 20 "$1" >/dev/null
  local status
  status=$(podman inspect --format '{{.State.ExitCode}}' "$1")
  [ "$status" = 0 ] || fail "$2: exit status $status after podman stop"
  podman logs "$1" 2>&1 | grep -q 'wapdeck: stopped after SIGTERM' || fail "$2: no stop line: $(podman logs "$1" 2>&1 | tail -3)"
}
expect_confined() {  # expect_confined CONTAINER WHAT
  local seen
  seen=$(confinement "$1")
  [ "$seen" = "65532 0000000000000000 1 2" ] || fail "$2: uid, CapEff, NoNewPrivs, Seccomp are $seen"
}

set_up podman run -d --name tcp "${hardened[@]}" --network "$network" -p 127.0.0.1:9000:9000 "$image"
front "server 127.0.0.1:9000;"
for _ in $(seq 50); do curl -s -o /dev/null http://127.0.0.1:8080/cgi-bin/wapdeck.cgi/main && break; sleep 0.1; done
served "hardened over TCP" http://127.0.0.1:8080/cgi-bin/wapdeck.cgi/main
expect_confined tcp "hardened over TCP"
stop_servers "$dir/front"
stopped tcp "hardened over TCP"

mkdir -p "$dir/socket" && chown 65532:65532 "$dir/socket"
set_up podman run -d --name unix "${hardened[@]}" --network none -v "$dir/socket:/run/wapdeck" \
  -e WAPDECK_LISTEN=/run/wapdeck/socket "$image"
for _ in $(seq 50); do [ -S "$dir/socket/socket" ] && break; sleep 0.1; done
front "server unix:$dir/socket/socket;"
served "hardened over a UNIX socket" http://127.0.0.1:8080/cgi-bin/wapdeck.cgi/main
expect_confined unix "hardened over a UNIX socket"
stop_servers "$dir/front"
stopped unix "hardened over a UNIX socket"

# --- the pods

# The stand-in for the nginx image the manifest names: Debian's nginx as installed here, its
# libraries, Debian's mime.types and fastcgi_params, and a main configuration of the same shape as
# that image's (conf.d/*.conf at the http { } level, workers as the user nginx, the logs on the
# container's output), which stops gracefully on SIGQUIT.
stand_in_nginx() {
  local name=$1 c m lib
  c=$(buildah from scratch) && m=$(buildah mount "$c") || return 1
  mkdir -p "$m/usr/sbin" "$m/etc/nginx/conf.d" "$m/var/log/nginx" "$m/var/lib/nginx" "$m/run" "$m/tmp"
  cp /usr/sbin/nginx "$m/usr/sbin/"
  for lib in $(ldd /usr/sbin/nginx | grep -o '/[^ ]*'); do
    mkdir -p "$m$(dirname "$lib")" && cp -L "$lib" "$m$lib" || return 1
  done
  cp /etc/nginx/mime.types /etc/nginx/fastcgi_params "$m/etc/nginx/"
  printf 'root:x:0:0::/root:/nonexistent\nnginx:x:101:101::/nonexistent:/nonexistent\n' >"$m/etc/passwd"
  printf 'root:x:0:\nnginx:x:101:\n' >"$m/etc/group"
  ln -s /dev/stdout "$m/var/log/nginx/access.log"
  ln -s /dev/stderr "$m/var/log/nginx/error.log"
  cat >"$m/etc/nginx/nginx.conf" <<'CONF'
user nginx;
worker_processes 2;
error_log /var/log/nginx/error.log notice;
pid /run/nginx.pid;
events {
  worker_connections 1024;
}
http {
  include /etc/nginx/mime.types;
  default_type application/octet-stream;
  access_log off;
  keepalive_timeout 65;
  include /etc/nginx/conf.d/*.conf;
}
CONF
  buildah config --cmd '["nginx", "-g", "daemon off;"]' --stop-signal SIGQUIT --port 80 \
    --env PATH=/usr/sbin:/usr/bin "$c" &&
    buildah umount "$c" >/dev/null && buildah commit -q --timestamp 0 "$c" "$name" >/dev/null &&
    buildah rm "$c" >/dev/null
}
manifest=$root/deploy/kubernetes/wapdeck.yaml
read -r nginx_image responder_image < <(python3 - "$manifest" <<'PY'
import sys, yaml
for doc in yaml.safe_load_all(open(sys.argv[1])):
    if doc["kind"] == "Deployment":
        images = {c["name"]: c["image"] for c in doc["spec"]["template"]["spec"]["containers"]}
        print(images["nginx"], images["wapdeck"])
PY
)
set_up stand_in_nginx "$nginx_image"
set_up podman tag "$image" "$responder_image"

# The ConfigMap carries the project's own nginx file as it stands.
python3 - "$manifest" >"$dir/configmap-fastcgi.conf" <<'PY'
import sys, yaml
for doc in yaml.safe_load_all(open(sys.argv[1])):
    if doc["kind"] == "ConfigMap" and "wapdeck-fastcgi.conf" in doc["data"]:
        sys.stdout.write(doc["data"]["wapdeck-fastcgi.conf"])
PY
cmp -s "$dir/configmap-fastcgi.conf" "$root/deploy/nginx/wapdeck-fastcgi.conf" ||
  fail "the ConfigMap's wapdeck-fastcgi.conf is not deploy/nginx/wapdeck-fastcgi.conf"

# pod_manifest NAME PORT [STOP_DELAY]: the manifest as podman 4.3 can play it twice side by side:
# one replica, the Deployment named NAME, nginx's port published on 127.0.0.1:PORT (podman
# publishes every declared port, on every address, by its own number); STOP_DELAY in place of the
# manifest's own, when given.
pod_manifest() {
  python3 - "$manifest" "$@" >"$dir/$1.yaml" <<'PY'
import sys, yaml
path, name, port = sys.argv[1:4]
docs = list(yaml.safe_load_all(open(path)))
for doc in docs:
    if doc["kind"] == "Deployment":
        doc["metadata"]["name"] = name
        doc["spec"]["replicas"] = 1
        for container in doc["spec"]["template"]["spec"]["containers"]:
            for declared in container.get("ports", []):
                declared.update(hostIP="127.0.0.1", hostPort=int(port))
            for variable in container.get("env", []):
                if variable["name"] == "WAPDECK_STOP_DELAY" and len(sys.argv) > 4:
                    variable["value"] = sys.argv[4]
yaml.safe_dump_all(docs, sys.stdout)
PY
}
# play NAME [OPTION...]: kube play of that copy on the test's network.
play() { podman kube play "${@:2}" --network "$network" "$dir/$1.yaml" >"$dir/$1.play" 2>&1 || { fail "kube play $1: $(tail -3 "$dir/$1.play")"; return 1; }; }
pod_of() { echo "$1-pod-0"; }
pod_address() { podman inspect --format "{{(index .NetworkSettings.Networks \"$network\").IPAddress}}" "$(pod_of "$1")-wapdeck"; }
# ready NAME: nginx's readiness probe, as the manifest writes it, passes at that pod's address.
ready() {
  local address
  for _ in $(seq 100); do
    address=$(pod_address "$1")
    [ -n "$address" ] && [ "$(curl -s -o /dev/null -m 1 -w '%{http_code}' "http://$address/cgi-bin/wapdeck.cgi/main")" = 200 ] && return 0
    sleep 0.1
  done
  return 1
}

pod_manifest a 8081 && pod_manifest b 8082 || { echo "FAIL: set-up: the manifest's copies"; exit 1; }
play a && play b || exit 1
ready a && ready b || fail "the pods do not serve: $(podman logs "$(pod_of a)-nginx" 2>&1 | tail -3) $(podman logs "$(pod_of a)-wapdeck" 2>&1 | tail -3)"
served "the pod's nginx" http://127.0.0.1:8081/cgi-bin/wapdeck.cgi/main
served "the pod's nginx at its root" http://127.0.0.1:8081/
# The responder's securityContext and memory limit, as podman applied them.
expect_confined "$(pod_of a)-wapdeck" "the pod's responder"
applied=$(podman inspect --format '{{.HostConfig.ReadonlyRootfs}} {{.HostConfig.Memory}}' "$(pod_of a)-wapdeck")
[ "$applied" = "true $((96 << 20))" ] || fail "the pod's responder: read-only root and memory limit are $applied"

# The probes as written, made as the kubelet makes them, from outside the pod at its address: a
# connection for tcpSocket, a GET for httpGet. podman 4.3 runs them through /bin/sh inside the
# container instead, which the responder's image does not have.
pod_ip=$(pod_address a)
python3 - "$manifest" >"$dir/probes" <<'PY'
import sys, yaml
for doc in yaml.safe_load_all(open(sys.argv[1])):
    if doc["kind"] != "Deployment":
        continue
    for c in doc["spec"]["template"]["spec"]["containers"]:
        named = {p["name"]: p["containerPort"] for p in c.get("ports", [])}
        for kind in ("readinessProbe", "livenessProbe", "startupProbe"):
            probe = c.get(kind)
            if not probe:
                continue
            (how, spec), = ((k, v) for k, v in probe.items() if k in ("tcpSocket", "httpGet", "exec", "grpc"))
            port = named.get(spec.get("port"), spec.get("port"))
            print(c["name"], kind, how, port, spec.get("path", "-"))
PY
[ -s "$dir/probes" ] || fail "no probe in the manifest"
while read -r container kind how port path; do
  case $how in
    tcpSocket) timeout 2 bash -c "exec 3<>/dev/tcp/$pod_ip/$port" 2>/dev/null || fail "$container's $kind: no connection at $pod_ip:$port" ;;
    httpGet) code=$(curl -s -o /dev/null -m 2 -w '%{http_code}' "http://$pod_ip:$port$path")
      [ "$code" -ge 200 ] && [ "$code" -lt 400 ] || fail "$container's $kind: $code from http://$pod_ip:$port$path" ;;
    *) fail "$container's $kind: a $how probe, which needs more than the kubelet itself" ;;
  esac
done <"$dir/probes"
echo "probes as written, from outside pod $pod_ip: $(awk '{print $1 "/" $2 "/" $3}' "$dir/probes" | paste -sd' ')"
# What podman made of them: a command through /bin/sh, which fails in the responder's image.
if podman healthcheck run "$(pod_of a)-wapdeck" >/dev/null 2>&1; then
  echo "podman's own health check of the responder passed"
else
  echo "podman's own health check of the responder: $(podman inspect --format '{{json .Config.Healthcheck.Test}}' "$(pod_of a)-wapdeck"), unhealthy in an image without a shell"
fi

# --- stops under load: wrk at 16 connections through the host's nginx, proxying to both pods

# The host's nginx stands for the Service and whatever balances in front of it: a pod is among
# its servers once its readiness probe (nginx's, through the responder) passes, as the endpoints
# of a Service are, and stays there while it stops, as Kubernetes goes on routing to a stopping
# pod for a moment. Left out, new connections to its port are refused (a rule of the packet
# filter, which leaves the connections made before alone, as the Service's rules do); a connection
# refused or not made within 500 ms is tried on the other pod.
# endpoint PORT up|down
endpoint() {
  local rule=(OUTPUT -p tcp --syn -m conntrack --ctorigdst 127.0.0.1 --ctorigdstport "$1" -j REJECT --reject-with tcp-reset)
  iptables -D "${rule[@]}" 2>/dev/null
  [ "$2" = up ] || iptables -I "${rule[@]}" || fail "set-up: iptables -I ${rule[*]}"
}
mkdir -p "$dir/front"
run_nginx 8080 "$dir/front" "upstream pods {
    server 127.0.0.1:8081 max_fails=0;
    server 127.0.0.1:8082 max_fails=0;
    keepalive 32;
  }" "location / {
    proxy_pass http://pods;
    proxy_http_version 1.1;
    proxy_set_header Connection \"\";
    proxy_connect_timeout 500ms;
  }" || { echo "FAIL: set-up: the host's nginx does not start"; exit 1; }
served "the host's nginx in front of the pods" http://127.0.0.1:8080/cgi-bin/wapdeck.cgi/main

# under_load NAME STEPS...: runs STEPS while wrk checks every answer (a bound of 300 s, stopped
# a second after the steps); wrk's result line is left in $result.
under_load() {
  local out=$dir/wrk-$1
  shift
  WAPDECK_DECK=$deck WAPDECK_CONTENT_TYPE=$labelled wrk -t2 -c16 -d300s -s "$here/cluster_check.lua" \
    http://127.0.0.1:8080/cgi-bin/wapdeck.cgi/main >"$out" 2>&1 &
  wrk_pid=$!
  sleep 1
  "$@"
  sleep 1
  kill -INT "$wrk_pid"
  wait "$wrk_pid"
  wrk_pid=
  result=$(grep '^cluster-result' "$out") || result="cluster-result none: $(tail -3 "$out")"
}
lost() {  # lost RESULT_LINE: the requests that did not get the deck; "unknown" without a result
  local line=$1 sum=0 field
  [[ $line == "cluster-result answered="* ]] || { echo unknown; return; }
  for field in status wrong connect read write timeout; do
    sum=$((sum + $(grep -o " $field=[0-9]*" <<<"$line" | cut -d= -f2)))
  done
  echo "$sum"
}
# stop_pod NAME: the pod stopped as Kubernetes stops one, every container signalled at once;
# each must drain to exit 0. podman's complaints that it cannot reach a systemd for its health
# checks' timers go to a file.
stop_pod() {
  local pod name status
  pod=$(pod_of "$1")
  podman pod stop -t 20 "$pod" >/dev/null 2>>"$dir/podman.err" || fail "podman pod stop $pod"
  for name in nginx wapdeck; do
    status=$(podman inspect --format '{{.State.ExitCode}}' "$pod-$name")
    [ "$status" = 0 ] || fail "$pod-$name: exit status $status after the pod's stop"
  done
}
# stop_start TIMES: pod a stopped and started again, TIMES times in a row.
stop_start() {
  for _ in $(seq "$1"); do
    stop_pod a
    endpoint 8081 down
    podman pod start "$(pod_of a)" >/dev/null 2>>"$dir/podman.err" || fail "podman pod start $(pod_of a)"
    ready a || fail "$(pod_of a) does not serve again"
    endpoint 8081 up
    sleep 0.5  # the host's nginx sends it requests again
  done
}
# replace: pod b ended as Kubernetes ends a pod, a stop and then its deletion, and made anew
# (kube play --down alone removes the pod by force: in a trial it cut answers in flight).
replace() {
  stop_pod b
  podman kube play --down "$dir/b.yaml" >/dev/null 2>>"$dir/podman.err" || fail "kube play --down b"
  endpoint 8082 down
  play b
  ready b || fail "the new pod b does not serve"
  endpoint 8082 up
}

stops=10
per_stop() { awk -v n="$1" -v s=$stops 'BEGIN {printf "%.1f", n / s}'; }
# Before: the responder stops at once, as it did before its stop delay.
endpoint 8081 down
pod_manifest a 8081 0 && play a --replace && ready a || fail "pod a without the stop delay does not serve"
endpoint 8081 up
under_load before stop_start $stops
echo "without the stop delay, $stops stops: $result"
before_lost=$(lost "$result")
# After: the manifest as written.
endpoint 8081 down
pod_manifest a 8081 && play a --replace && ready a || fail "pod a does not serve again"
endpoint 8081 up
under_load after stop_start $stops
echo "with the manifest's stop delay, $stops stops: $result"
after_lost=$(lost "$result")
[ "$after_lost" = 0 ] || fail "$after_lost requests lost or wrong in $stops stops of a pod: $result"
grep -q 'good=[1-9]' <<<"$result" || fail "no answer under load: $result"
echo "requests lost per stop: $(per_stop "$before_lost") without the stop delay, $(per_stop "$after_lost") with it"
under_load replace replace
echo "pod b replaced: $result"
[ "$(lost "$result")" = 0 ] || fail "requests lost or wrong while a pod was replaced: $result"

[ "$failures" -eq 0 ] && echo "container test: passed" || echo "container test: $failures failure(s)"
[ "$failures" -eq 0 ]
