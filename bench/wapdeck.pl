#!/usr/bin/perl
# The same answer as a Perl CGI: the deck in a file beside it.
use strict;
use warnings;
use File::Basename;
my $path = dirname($0) . "/deck.wml";
open(my $file, '<:raw', $path) or die "$path: $!";
my $deck = do { local $/; <$file> };
binmode STDOUT;
print "Status: 200 OK\r\nContent-Type: text/vnd.wap.wml\r\nContent-Length: "
  . length($deck) . "\r\nContent:\r\n\r\n" . $deck;
