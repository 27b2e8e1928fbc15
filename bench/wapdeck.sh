#!/bin/sh
# The same answer as a shell CGI, as an operator might write it: the deck in a file beside it.
deck="${0%/*}/deck.wml"
printf 'Status: 200 OK\r\nContent-Type: text/vnd.wap.wml\r\nContent-Length: %s\r\nContent:\r\n\r\n' \
  "$(wc -c <"$deck")"
cat "$deck"
