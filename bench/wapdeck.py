#!/usr/bin/python3
# The same answer as a Python CGI: the deck in a file beside it.
import os
import sys

with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "deck.wml"), "rb") as f:
    deck = f.read()
sys.stdout.buffer.write(
    b"Status: 200 OK\r\nContent-Type: text/vnd.wap.wml\r\nContent-Length: %d\r\nContent:\r\n\r\n"
    % len(deck) + deck)
