#include "limited_server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string_view>

#include "request_stream.h"

namespace miner::devpool {
namespace {

using std::chrono::microseconds;
using std::chrono::seconds;

// The client's address without its port: its family and bytes. IPv4 peers of a dual-stack
// listener arrive as IPv4-mapped IPv6 addresses, each address with one key all the same.
std::optional<std::string> peer_address(socket_t sock) {
  sockaddr_storage addr{};
  socklen_t length = sizeof addr;
  if (::getpeername(sock, reinterpret_cast<sockaddr*>(&addr), &length) != 0) return std::nullopt;
  if (addr.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(addr).sin_addr;
    return "4" + std::string(reinterpret_cast<const char*>(&in), sizeof in);
  }
  if (addr.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(addr).sin6_addr;
    return "6" + std::string(reinterpret_cast<const char*>(&in6), sizeof in6);
  }
  return std::string(1, static_cast<char>(addr.ss_family));
}

// Answers a connection over its address's limit without reading its request. What the client
// sent so far is discarded first, since closing a socket with unread bytes resets the connection
// and a reset can overtake the answer.
void refuse(socket_t sock) {
  constexpr std::string_view kBusy =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\nContent-Length: 34\r\n"
      "Connection: close\r\n\r\ntoo many connections from address\n";
  // One non-blocking send into an empty socket buffer: it fits, and a client gone already has
  // nothing left to answer.
  (void)::send(sock, kBusy.data(), kBusy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::shutdown(sock, SHUT_WR);
  char discard[4096];
  for (int i = 0; i < 16 && ::recv(sock, discard, sizeof discard, MSG_DONTWAIT) > 0; ++i) {
  }
}

// Sends each write at once. The library writes an answer's head and its body in separate sends;
// with Nagle's algorithm on, the body waits for the client's delayed acknowledgement of the head
// (about 40 ms on Linux) on every answer after a kept-alive connection's first.
void send_without_delay(socket_t sock) {
  const int on = 1;
  // Should it fail, the connection is served as before: later, never wrongly.
  (void)::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

}  // namespace

LimitedServer::LimitedServer(const ServerLimits& limits) : limits_(limits) {
  new_task_queue = [threads = limits_.threads] { return new httplib::ThreadPool(threads); };
}

bool LimitedServer::process_and_close_socket(socket_t sock) {
  bool served = false;
  if (const std::optional<std::string> address = peer_address(sock)) {
    if (take_slot(*address)) {
      send_without_delay(sock);
      served = serve(sock);
      release_slot(*address);
    } else {
      refuse(sock);
    }
  }
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  return served;
}

bool LimitedServer::serve(socket_t sock) {
  RequestStream stream(sock, seconds(read_timeout_sec_) + microseconds(read_timeout_usec_),
                       seconds(write_timeout_sec_) + microseconds(write_timeout_usec_));
  bool served = false;
  for (std::size_t left = keep_alive_max_count_; left > 0 && svr_sock_ != INVALID_SOCKET; --left) {
    stream.set_deadline(std::chrono::steady_clock::now() + limits_.request_deadline);
    if (!stream.await_request(seconds(keep_alive_timeout_sec_))) break;
    bool closed = false;
    served = process_request(stream, left == 1, closed, nullptr);
    if (!served || closed) break;
  }
  return served;
}

bool LimitedServer::take_slot(const std::string& address) {
  const std::lock_guard lock(slots_mutex_);
  std::size_t& taken = slots_[address];
  if (taken >= limits_.connections_per_address) {
    if (taken == 0) slots_.erase(address);
    return false;
  }
  ++taken;
  return true;
}

void LimitedServer::release_slot(const std::string& address) {
  const std::lock_guard lock(slots_mutex_);
  const auto it = slots_.find(address);
  if (it != slots_.end() && --it->second == 0) slots_.erase(it);
}

}  // namespace miner::devpool
