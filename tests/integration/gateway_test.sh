#!/usr/bin/env bash
# A WAP handset fetches the deck through the Kannel WAP gateway and a web server, configured from
# deploy/, all on loopback in a private network namespace.
#   gateway_test.sh PROGRAM [SERVER] [bare]
# SERVER is one start_server knows (servers.sh), lighttpd (CGI) by default; "bare" turns off the
# deploy file's charset label, as the file says an operator may.
. "$(dirname "${BASH_SOURCE[0]}")/../support/harness.sh"
program=$1 server=lighttpd label=
for word in "${@:2}"; do
  if [ "$word" = bare ]; then label=bare; else server=$word; fi
done
# The gateway's WAP ports are fixed and its box port listens on every interface: a network
# namespace of its own, with loopback alone, keeps anything else from reaching or clashing with it.
if [ -z "${WAPDECK_IN_NETNS:-}" ]; then
  error=$(unshare --net -- true 2>&1) || set_up_failed "no private network namespace: $error"
  exec env WAPDECK_IN_NETNS=1 unshare --net -- bash "$0" "$@"
fi
ip link set lo up || set_up_failed "no loopback in the private network namespace"
. "$root/scripts/servers.sh"
testbin=/usr/lib/kannel/test

scratch 755
at_exit 'stop_servers "$dir"'

port=8080
start_server "$server" "$port" "$program" "$dir" $label || { echo "FAIL: $server did not start"; exit 1; }
url="http://127.0.0.1:$port/cgi-bin/wapdeck.cgi/main"

password=$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')
cat >"$dir/kannel.conf" <<CONF
group = core
admin-port = 13000
admin-password = "$password"
wapbox-port = 13002
wdp-interface-name = "127.0.0.1"
box-allow-ip = "127.0.0.1"
log-file = "$dir/bearerbox.log"

group = wapbox
bearerbox-host = "127.0.0.1"
log-file = "$dir/wapbox.log"
CONF
status_page() { curl -s "http://127.0.0.1:13000/status.txt?password=$password"; }

setsid /usr/sbin/bearerbox "$dir/kannel.conf" </dev/null >>"$dir/server.out" 2>&1 &
echo $! >>"$dir/pids"
# wapbox gives up at once when the box port is not listening yet.
for _ in $(seq 100); do status_page | grep -q '^Status: running' && break; sleep 0.1; done
setsid /usr/sbin/wapbox "$dir/kannel.conf" </dev/null >>"$dir/server.out" 2>&1 &
echo $! >>"$dir/pids"
for _ in $(seq 100); do status_page | grep -q 'wapbox, IP' && break; sleep 0.1; done
status_page | grep -q 'wapbox, IP' || { echo "FAIL: set-up: the gateway's wapbox did not connect"; tail "$dir"/*.log; exit 1; }

requests=5
"$testbin/fakewap" -g 127.0.0.1 -D 2 -m "$requests" -i 0.1 -w "$dir/received" "$url" \
  >"$dir/fakewap.out" 2>&1
# fakewap exits 0 whatever the reply: its output is what says how the requests went.
replies=$(grep -c 'Received WSP Reply with status code 200OK' "$dir/fakewap.out")
[ "$replies" = "$requests" ] ||
  fail "$replies of $requests handset requests got 200: $(grep -o 'status code .*' "$dir/fakewap.out" | sort | uniq -c | tr '\n' ' ')"

# The WSP reply: transaction header (3 bytes), PDU type 04, status, header length, content type
# either well-known (one byte from 0x80) or a value length followed by it.
packet=($(grep -m1 -oE 'Received packet \(len [0-9]+\): ([0-9A-F]{2} ){3}04 .*' "$dir/fakewap.out" |
  cut -d: -f2))
type=${packet[6]:-00}
[ $((16#$type)) -lt 31 ] && type=${packet[7]:-00}
# 0x94 is application/vnd.wap.wmlc: the gateway compiled the deck. An uncompiled deck comes as
# text/vnd.wap.wml (0x88) with status 200 all the same.
[ "$type" = 94 ] || fail "content type 0x$type reached the handset, not compiled WML (0x94)"

# What the gateway compiled must be the deck as the gateway's own compiler compiles it, labelled
# as it was labelled on the way.
env -i "$program" </dev/null >"$dir/deck.wml"
if [ "$label" = bare ]; then charset=ISO-8859-1 mib=04; else charset=ks_c_5601-1987 mib=6a; fi
"$testbin/wml_tester" -b -c "$charset" "$dir/deck.wml" >"$dir/expected" 2>/dev/null
cmp -s "$dir/received" "$dir/expected" || fail "the compiled deck differs from the deck compiled as $charset"
header=$(head -c 3 "$dir/received" | od -An -tx1 | tr -d ' ')
[ "$header" = "0104$mib" ] || fail "WBXML header $header, want WML 1.1 with charset 0x$mib"

# The Korean text, read from the deck as KS C 5601, reaches the handset whole: converted to UTF-8
# under the charset label, as those bytes under the bare one (labelled ISO-8859-1).
runs=0
while IFS= read -r run; do
  [ "$label" = bare ] || run=$(printf '%s' "$run" | iconv -f EUC-KR -t UTF-8)
  LC_ALL=C grep -qaF -- "$run" "$dir/received" || fail "Korean run $(printf '%s' "$run" | od -An -tx1) missing"
  runs=$((runs + 1))
done < <(LC_ALL=C grep -aoP '[\x80-\xff]+' "$dir/deck.wml")
[ "$runs" -ge 6 ] || fail "only $runs Korean runs found in the deck"

# What the handset got, as scripts/handset shows it: under the charset label the same cards,
# entries and text as the deck the program wrote; under ISO-8859-1, what a handset trusting the
# label shows.
handset=$root/scripts/handset
"$handset" <"$dir/received" >"$dir/view" || fail "scripts/handset could not read the compiled deck"
cat "$dir/view"
if [ "$label" != bare ]; then
  cmp -s <(tail -n +2 "$dir/view") <("$handset" <"$dir/deck.wml" | tail -n +2) ||
    fail "the handset's view differs from the deck's: $(diff <("$handset" <"$dir/deck.wml") "$dir/view")"
fi

size=$(stat -c %s "$dir/received")
echo "gateway, $server${label:+, bare label}: $replies/$requests replies 200, content type 0x$type," \
  "$size bytes of WBXML (charset 0x$mib), $runs Korean runs intact"
if [ "$failures" -gt 0 ]; then
  tail -5 "$dir/wapbox.log"
  exit 1
fi
echo "gateway: all checks passed"
