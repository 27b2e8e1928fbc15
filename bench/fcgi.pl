#!/usr/bin/perl
# The same answer as wapdeck.cgi from a FastCGI responder in Perl on the FCGI module, listening
# on descriptor 0; the deck is the file beside it.
use strict;
use warnings;
use FCGI;
use FindBin;

open(my $file, '<:raw', "$FindBin::Bin/deck.wml") or die "deck.wml: $!";
my $deck = do { local $/; <$file> };
my $answer = "Status: 200 OK\r\nContent-Type: text/vnd.wap.wml\r\nContent-Length: "
  . length($deck) . "\r\nContent:\r\n\r\n" . $deck;
my $request = FCGI::Request();
while ($request->Accept() >= 0) {
  print $answer;
}
