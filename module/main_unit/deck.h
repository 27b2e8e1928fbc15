#pragma once

#include <array>

#include "web/bytes.h"
#include "web/exception.h"

// The hosts of the deck's two outside services when nothing else is asked for: the ones the build
// was configured with.
extern const ByteView kDefaultMenuHost;
extern const ByteView kDefaultHeadlineAddress;

// Whatever a host holds lands inside the deck's markup, so only these pass, here as when the build
// is configured (cmake/hosts.cmake). A menu host is a DNS name: labels of letters, digits and
// inner hyphens, 1 to 63 bytes each, joined by single dots, 253 bytes at most. A headline address
// is a dotted IPv4 address: four decimal parts from 0 to 255 without leading zeros.
bool IsMenuHost(ByteView host);
bool IsHeadlineAddress(ByteView address);

// A host that breaks its rule, refused before it can reach the deck.
class EDeckHostError : public Exception {
  using Exception::Exception;
};

// The deck that every request receives: a WML 1.1 deck in KS C 5601, one entry a line, without the
// line ends, linking to the given hosts. The hosts must have passed their rules.
std::array<ByteString, 23> DeckLines(ByteView menuHost, ByteView headlineAddress);
