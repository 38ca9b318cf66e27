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

// True for "localhost", 127.0.0.0/8 and ::1: addresses no other machine can reach.
bool is_loopback_host(std::string_view host);

// The command-line rule: a non-loopback bind needs a token. The error is the message to print.
Result<ApiBind> check_api_options(std::string_view bind, std::string_view token);

}  // namespace miner
