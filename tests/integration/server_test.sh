#!/usr/bin/env bash
# The program behind a real web server, configured from deploy/, driven with curl.
#   server_test.sh SERVER PROGRAM
# SERVER: a name start_server knows (servers.sh); those ending in -fastcgi or -fastcgi-spawn run
# the program as a FastCGI responder.
. "$(dirname "${BASH_SOURCE[0]}")/../support/harness.sh"
server=$1 program=$2
. "$root/scripts/servers.sh"

scratch 755  # Apache runs the program as www-data
at_exit 'stop_servers "$dir"'
port=$(free_port)
if ! start_server "$server" "$port" "$program" "$dir"; then
  echo "FAIL: $server did not start"; cat "$dir/error.log" 2>/dev/null; exit 1
fi
base="http://127.0.0.1:$port"
# The program's own answer without a server: the deck alone (its bytes are checked elsewhere).
deck=$dir/deck
env -i "$program" </dev/null >"$deck"
length=$(stat -c %s "$deck")
# Each deploy file labels the answer with the deck's charset.
content_type="text/vnd.wap.wml; charset=ks_c_5601-1987"

header() {  # header NAME FILE: the value of the first such header, without its CR
  grep -i -m1 "^$1:" "$2" | sed -e 's/^[^:]*:[[:space:]]*//' -e 's/\r$//'
}

head -c 10 /dev/urandom >"$dir/body10"
head -c $((100 * 1024)) /dev/urandom >"$dir/body100k"
: >"$dir/body0"

# The package's files for Apache and nginx take over no site's root; the others answer there too.
paths=(/cgi-bin/wapdeck.cgi/main /cgi-bin/wapdeck.cgi/MAIN /cgi-bin/wapdeck.cgi/x/main)
case $server in
  apache-* | nginx)
    curl -sS -o "$dir/b" "$base/" 2>/dev/null
    ! cmp -s "$dir/b" "$deck" || fail "the site's root answers with the deck"
    ;;
  *) paths+=(/) ;;
esac

checks=0
for protocol in 1.0 1.1; do
  for path in "${paths[@]}"; do
    for method in GET HEAD POST0 POST10 POST100k; do
      args=(--http"$protocol" -sS -D "$dir/h" -o "$dir/b")
      case $method in
        HEAD) args+=(--head) ;;
        POST*) args+=(--data-binary "@$dir/body${method#POST}" -H 'Content-Type: application/octet-stream') ;;
      esac
      what="$method HTTP/$protocol $path"
      : >"$dir/b"
      if ! curl "${args[@]}" "$base$path" 2>"$dir/err"; then fail "$what: curl: $(cat "$dir/err")"; continue; fi
      status=$(head -1 "$dir/h" | tr -d '\r')
      [[ $status == "HTTP/$protocol 200"* || $status == "HTTP/1.1 200"* ]] || fail "$what: status '$status'"
      [ "$(header Content-Type "$dir/h")" = "$content_type" ] ||
        fail "$what: Content-Type '$(header Content-Type "$dir/h")'"
      [ "$(header Content-Length "$dir/h")" = "$length" ] ||
        fail "$what: Content-Length '$(header Content-Length "$dir/h")', want $length"
      # curl reads no body after HEAD: the headers are the answer.
      if [ "$method" != HEAD ]; then
        cmp -s "$dir/b" "$deck" || fail "$what: body differs from the deck"
      fi
      checks=$((checks + 1))
    done
  done
done
echo "$server: $checks requests checked"

# The header block's last line is "Content:" with an empty value. Record what the server makes of
# it; either way the answer above was whole.
curl -sS -D "$dir/h" -o /dev/null "$base/cgi-bin/wapdeck.cgi/main"
if grep -qi '^Content:' "$dir/h"; then seen=passed; else seen=dropped; fi
case $server in
  lighttpd*) expected=dropped ;;
  apache-* | nginx*) expected=passed ;;
esac
echo "$server: the empty \"Content:\" line is $seen on"
[ "$seen" = "$expected" ] || fail "the \"Content:\" line was $seen, this server was seen to have it $expected"

# 500 requests, 16 at a time: every answer the same.
mkdir "$dir/many"
seq 500 | xargs -P16 -I{} curl -sS -o "$dir/many/{}" -w '%{http_code}\n' "$base/cgi-bin/wapdeck.cgi/main" \
  >"$dir/codes" 2>"$dir/err" || fail "concurrent requests: $(head -3 "$dir/err")"
[ "$(grep -c '^200$' "$dir/codes")" = 500 ] || fail "concurrent requests: $(sort "$dir/codes" | uniq -c | tr '\n' ' ')"
distinct=$(cat "$dir"/many/* | md5sum >/dev/null; md5sum "$dir"/many/* "$deck" | awk '{print $1}' | sort -u | wc -l)
[ "$distinct" = 1 ] || fail "concurrent requests: $distinct different answers"
echo "$server: 500 requests at 16 at once, all 200 and identical"

if [[ $server == *-fastcgi* ]]; then
  # How many processes serve, and whether the web server keeps its connections to them.
  processes=$(ps -o args= -g "$(paste -sd, "$dir/pids")" | grep -c "wapdeck\.cgi")
  connections=$(ss -xH state established src "$dir/wapdeck*" | wc -l)
  case $server in
    nginx-fastcgi-spawn) want=5 ;;  # the first process supervises 4 workers
    *) want=1 ;;
  esac
  echo "$server: $processes responder processes, $connections connections kept open after the requests"
  [ "$processes" = "$want" ] || fail "$processes responder processes, want $want"
  case $server in
    lighttpd-fastcgi) [ "$connections" = 0 ] || fail "lighttpd left $connections connections open" ;;
    *) [ "$connections" -gt 0 ] || fail "no connection kept open to the responder" ;;
  esac
  # Nothing went wrong, so the responder wrote nothing to its log but its start and stop lines.
  if grep -h '^wapdeck:' "$dir/error.log" "$dir/server.out" 2>/dev/null |
    grep -v '^wapdeck: \(starting \|stopped after \)'; then
    fail "the responder logged failures"
  fi
  # Stopped as systemd or an init script stops it, it ends at once, with status 0, although the
  # web server still holds connections to it.
  if [ -f "$dir/responder" ]; then
    responder=$(cat "$dir/responder")
    kill -TERM "$responder"
    for _ in $(seq 100); do kill -0 "$responder" 2>/dev/null || break; sleep 0.1; done
    if ! kill -0 "$responder" 2>/dev/null; then
      wait "$responder"
      status=$?
      [ "$status" = 0 ] || fail "the responder exited with status $status after SIGTERM"
    else
      fail "the responder still runs 10 s after SIGTERM"
    fi
  fi
fi

if [ "$failures" -gt 0 ]; then
  echo "--- error log"; tail -20 "$dir/error.log" 2>/dev/null
  echo "$server: $failures checks failed"; exit 1
fi
echo "$server: all checks passed"
