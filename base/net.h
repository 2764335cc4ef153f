// Rules for host and address texts, decided on the text alone (no name is
// ever resolved): splitting "host:port", reading an IP literal, and telling
// a loopback host from one reachable over the network. The listener, the
// server's refusal of plain HTTP off loopback and the advertised endpoint all
// read listen addresses through these, so they agree on every text.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// Splits "host:port" (an IPv6 host in brackets, which are removed) the way
// the system's address parser does. Either part may be empty (":9744",
// "localhost:"). Errors read like "address 127.0.0.1: missing port in
// address"; the outputs are left alone on failure.
Status SplitHostPort(std::string_view addr, std::string* host, std::string* port);

// An IP address literal as 16 bytes, an IPv4 address in its IPv4-mapped
// IPv6 form, so that every written form of one address compares equal.
// Nothing for names and for addresses with a zone ("fe80::1%lo").
using IPBytes = std::array<unsigned char, 16>;
std::optional<IPBytes> ParseIP(std::string_view text);

// Whether a host (trimmed, in any letter case, with or without the brackets
// of an IPv6 literal) is this host's loopback: "localhost",
// "localhost.localdomain", a name ending in ".localhost", an address in
// 127.0.0.0/8 (also IPv4-mapped) or ::1. The empty host and the unspecified
// addresses mean every interface, so they are not loopback.
bool IsLoopbackHost(std::string_view host);

// This host's name as gethostname() gives it, nothing when it cannot be read.
std::optional<std::string> Hostname();

}  // namespace base
