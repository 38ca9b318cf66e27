/*
 * Talks to a loopback server over a plain blocking socket, with poll bounding each wait for input.
 * exchange and trickle differ in how they send, but both read through read_until_closed and stop
 * at a whole response as whole_response judges it. raw_http_exchange reads on until the server
 * closes or time is up.
 */
#include "support/raw_connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <thread>

namespace miner::test {
namespace {

// With the blank line found at 36 and a Content-Length of 5, the response is whole at 36 + 4 + 5 =
// 45 bytes. Without that header, matched in this exact spelling, it is whole at the blank line.
bool whole_response(const std::string& bytes) {
  const std::size_t head_end = bytes.find("\r\n\r\n");
  if (head_end == std::string::npos) return false;
  std::size_t length = 0;
  const std::size_t at = bytes.find("Content-Length: ");
  // The position check keeps text in the body from being taken for the header.
  if (at != std::string::npos && at < head_end) length = std::stoul(bytes.substr(at + 16));
  return bytes.size() >= head_end + 4 + length;
}

}  // namespace

RawConnection::RawConnection(int port, const char* source) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
  sockaddr_in from{};
  from.sin_family = AF_INET;
  // The source port stays 0, so the kernel still chooses it.
  const bool bound = source == nullptr || (::inet_pton(AF_INET, source, &from.sin_addr) == 1 &&
                                           ::bind(fd_, reinterpret_cast<const sockaddr*>(&from), sizeof from) == 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd_ >= 0 && (!bound || ::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)) {
    ::close(fd_);
    fd_ = -1;
  }
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawConnection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an error return; SIGPIPE would end the test process.
    // One call may take only part of the bytes, hence the loop.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool RawConnection::readable_within(std::chrono::milliseconds limit) {
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
}

RawConnection::Received RawConnection::read_until_closed(std::chrono::milliseconds limit, bool one_response) {
  Received r;
  // The deadline is fixed once, so a server that keeps sending single bytes cannot extend it.
  const auto end = std::chrono::steady_clock::now() + limit;
  char buf[16384];
  while (!(one_response && whole_response(r.bytes))) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !readable_within(left)) break;
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    // A reset counts as closed too, just like an orderly end.
    if (n <= 0) {
      r.closed = true;
      break;
    }
    r.bytes.append(buf, static_cast<std::size_t>(n));
  }
  return r;
}

RawConnection::Received RawConnection::exchange(const std::string& request, std::chrono::milliseconds limit) {
  std::thread sender([this, &request] { send(request); });
  Received r = read_until_closed(limit, true);
  if (!whole_response(r.bytes)) ::shutdown(fd_, SHUT_RDWR);  // lets a blocked sender go
  sender.join();
  return r;
}

RawConnection::Received RawConnection::trickle(const std::string& request, std::size_t piece,
                                               std::chrono::milliseconds interval, std::size_t& sent) {
  sent = 0;
  while (sent < request.size()) {
    // MSG_DONTWAIT keeps a full send buffer from blocking: the call fails with EAGAIN, sent stays
    // put, and the same piece is tried again after the interval.
    const ssize_t n =
        ::send(fd_, request.data() + sent, std::min(piece, request.size() - sent), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) sent += static_cast<std::size_t>(n);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;
    // This wait is both the pause between pieces and the check for an early answer, which ends the
    // sending.
    if (readable_within(interval)) break;
  }
  return read_until_closed(interval * 4, true);
}

std::string get_request(const std::string& path, const std::string& headers) {
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "\r\n";
}

std::optional<std::string> raw_http_exchange(int port, const std::string& request, std::chrono::milliseconds limit) {
  RawConnection conn(port);
  if (!conn.connected()) return std::nullopt;
  conn.send(request);  // a server may answer early and close before it has read it all
  return conn.read_until_closed(limit).bytes;
}

}  // namespace miner::test
