// The address the stats API listens on, from --api-bind HOST:PORT.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.h"

namespace miner {

struct ApiBind {
  std::string host;  // as given, without the brackets of an IPv6 literal
  std::uint16_t port = 0;
};

// HOST:PORT or [IPV6]:PORT; the host must be given, the port is decimal 0..65535.
Result<ApiBind> parse_api_bind(std::string_view text);

// True for an IPv4 or IPv6 address written out (no name to resolve).
bool is_address_literal(std::string_view host);

// True for "localhost", 127.0.0.0/8 and ::1: addresses no other machine can reach.
bool is_loopback_host(std::string_view host);

// "stats API listening on http://127.0.0.1:9100", with `port` the one the server got (a bind to
// port 0 gets any free one); an IPv6 host in brackets.
std::string api_listening_line(const ApiBind& bind, std::uint16_t port);

// The command-line rules: a host name must resolve, and a non-loopback bind needs a token. The
// error is the message to print.
Result<ApiBind> check_api_options(std::string_view bind, std::string_view token);

}  // namespace miner
