// Reading which server name a TLS ClientHello asks for, from bytes still waiting on the socket
// (MSG_PEEK), so that the entry point can pick the process that terminates the connection's TLS
// before any TLS byte has been taken from the socket (docs/remote.md, "The route to a server").
//
// The name is only a hint for routing: it travels in plain text and nobody has proven anything
// yet. Whoever terminates the TLS makes every check of the link itself.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "platform/com/guid.h"

namespace remote {

enum class HelloScan {
  kIncomplete,  // a TLS handshake record has begun but the ClientHello is not whole yet
  kHello,       // a whole ClientHello; serverName is its SNI host name, or empty without one
  kNotHello,    // not a TLS ClientHello at all
};

struct HelloScanResult {
  HelloScan scan = HelloScan::kNotHello;
  std::string serverName;
};

// The largest prefix ScanClientHello is given; a ClientHello that needs more is kNotHello.
inline constexpr size_t kMaxHelloScanBytes = 64 * 1024;

// Parses bytes (the start of a connection's stream) with OpenSSL's own ClientHello parser.
HelloScanResult ScanClientHello(std::span<const uint8_t> bytes);

// The server name a client puts in its ClientHello for route: "apartment:{GUID}" gives
// "<guid>.apartment.vantoro" (lower case, a valid host name); every other route gives none.
std::string RouteServerName(const std::string& route);
// The apartment a server name of RouteServerName names.
std::optional<GUID> ApartmentOfServerName(const std::string& name);

}  // namespace remote
