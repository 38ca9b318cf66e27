/*
 * Splits the --api-bind text into host and port and decides from the host's text alone whether it
 * is an address and whether it is loopback. check_api_options runs these steps in order: parse,
 * look up a host that is a name, then demand a token unless the host is loopback. The functions
 * share no state; the parsed host carries no brackets, and the listening line puts them back.
 */
#include "app/api_bind.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <charconv>

namespace miner {

Result<ApiBind> parse_api_bind(std::string_view text) {
  // The last colon is the separator, so "[::1]:9100" splits into "[::1]" and "9100" although the
  // address has colons itself.
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return Error("--api-bind expects HOST:PORT, got '" + std::string(text) + "'");
  std::string_view host = text.substr(0, colon);
  const std::string_view port_text = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) return Error("--api-bind needs a host, e.g. 127.0.0.1:" + std::string(port_text));
  if (host.find_first_of("[]") != std::string_view::npos || host.find(':') != std::string_view::npos) {
    in6_addr v6{};
    // The brackets are already off `host`, so the original text has to show whether they were
    // there: "fe80::1:9100" leaves the valid address "fe80::1" but is refused as ambiguous.
    if (inet_pton(AF_INET6, std::string(host).c_str(), &v6) != 1 || text.front() != '[')
      return Error("--api-bind: write an IPv6 host in brackets, e.g. [::1]:PORT");
  }
  std::uint16_t port = 0;
  const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // Parsing into 16 bits makes 65536 a range error, and the end test refuses trailing text such as
  // "80x".
  if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size())
    return Error("--api-bind: the port must be a decimal number from 0 to 65535, got '" + std::string(port_text) + "'");
  return ApiBind{std::string(host), port};
}

bool is_address_literal(std::string_view host) {
  const std::string text(host);
  in_addr v4{};
  in6_addr v6{};
  return inet_pton(AF_INET, text.c_str(), &v4) == 1 || inet_pton(AF_INET6, text.c_str(), &v6) == 1;
}

bool is_loopback_host(std::string_view host) {
  if (host == "localhost") return true;
  const std::string text(host);
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

std::string api_listening_line(const ApiBind& bind, std::uint16_t port) {
  const bool v6 = bind.host.find(':') != std::string::npos;
  return "stats API listening on http://" + (v6 ? "[" + bind.host + "]" : bind.host) + ":" + std::to_string(port);
}

Result<ApiBind> check_api_options(std::string_view bind, std::string_view token) {
  auto parsed = parse_api_bind(bind);
  if (!parsed) return parsed;
  // A name (not an address) that does not resolve is most likely a typo, such as "localhst".
  if (!is_loopback_host(parsed->host) && !is_address_literal(parsed->host)) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    // The lookup only proves that the name resolves: its addresses are freed unused, and the
    // caller gets the host as text.
    if (const int rc = getaddrinfo(parsed->host.c_str(), nullptr, &hints, &found); rc != 0)
      return Error("--api-bind " + std::string(bind) + ": the host " + parsed->host + " does not resolve (" +
                   gai_strerror(rc) + "); give an address such as 127.0.0.1, or 0.0.0.0 for every interface");
    freeaddrinfo(found);
  }
  if (!is_loopback_host(parsed->host) && token.empty())
    return Error("--api-bind " + std::string(bind) +
                 " is reachable from other machines: give --api-token TOKEN or --api-token-file PATH as well, or bind "
                 "a loopback address "
                 "(127.0.0.1, ::1, localhost)");
  return parsed;
}

}  // namespace miner
