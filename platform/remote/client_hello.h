// Reading which server name a TLS ClientHello asks for, from bytes still waiting on the socket
// (MSG_PEEK), so that the entry point can pick the process that terminates the connection's TLS
// before any TLS byte has been taken from the socket (docs/remote.md, "The route to a server").
//
// The name is only a hint for routing: it travels in plain text and nobody has proven anything
// yet. Whoever terminates the TLS makes every check of the link itself.
#pragma once

#include <cstdint>
#include <span>
#include <string>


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

// The server name a client puts in its ClientHello for route. "apartment:{GUID}" gives a digest
// of the apartment's id and a fixed suffix ("<32 hex digits>.apartment.vantoro", a valid host
// name): the name travels in plain text, and the apartment's id stays inside the TLS (the route
// the server checks). Every other route gives none.
std::string RouteServerName(const std::string& route);
// True for a name of the form RouteServerName gives for an apartment.
bool IsApartmentServerName(const std::string& name);

}  // namespace remote
