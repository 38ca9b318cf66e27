/*
 * Carries one connection's bytes between the socket and the HTTP library under time limits. Reads
 * and writes first wait in ready(), then make a call that does not block, and go back to waiting
 * if that call finds nothing to do. Reads are bounded by the request's deadline as well as their
 * own timeout, writes by their timeout alone.
 */
#include "request_stream.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace miner::devpool {
namespace {

using Clock = std::chrono::steady_clock;

// The numeric host and the port of `addr`, as the library gives them to handlers.
void ip_and_port(const sockaddr_storage& addr, socklen_t length, std::string& ip, int& port) {
  // When a lookup fails, `ip` keeps the value the caller gave it.
  char host[NI_MAXHOST];
  if (getnameinfo(reinterpret_cast<const sockaddr*>(&addr), length, host, sizeof host, nullptr, 0, NI_NUMERICHOST) == 0)
    ip = host;
  if (addr.ss_family == AF_INET) port = ntohs(reinterpret_cast<const sockaddr_in&>(addr).sin_port);
  if (addr.ss_family == AF_INET6) port = ntohs(reinterpret_cast<const sockaddr_in6&>(addr).sin6_port);
}

}  // namespace

RequestStream::RequestStream(socket_t sock, std::chrono::microseconds read_timeout,
                             std::chrono::microseconds write_timeout)
    : sock_(sock), read_timeout_(read_timeout), write_timeout_(write_timeout) {}

bool RequestStream::ready(short events, std::chrono::microseconds limit, bool until_deadline) const {
  const Clock::time_point start = Clock::now();
  // The earlier end counts: a 5 s limit with 2 s left to the deadline waits 2 s.
  Clock::time_point end = limit > Clock::time_point::max() - start ? Clock::time_point::max() : start + limit;
  if (until_deadline) end = std::min(end, deadline_);
  for (;;) {
    // Rounded up so that a last fraction of a millisecond sleeps in poll instead of spinning on
    // zero timeouts.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() < 0) return false;
    pollfd p{sock_, events, 0};
    // One poll lasts at most 60 s, which keeps the cast to int in range; 150 s are waited as 60,
    // 60 and 30.
    const int n = ::poll(&p, 1, static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), 60'000)));
    // poll also reports errors and hang-ups this way; the recv or send that follows brings them
    // out.
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
    if (n == 0 && Clock::now() >= end) return false;
  }
}

bool RequestStream::await_request(std::chrono::microseconds limit) const {
  // Buffered bytes must count first: the next request may have arrived whole with the last one,
  // and then the socket stays silent.
  return buffered_from_ < buffered_to_ || ready(POLLIN, limit, true);
}

bool RequestStream::is_readable() const { return await_request(read_timeout_); }

bool RequestStream::is_writable() const { return ready(POLLOUT, write_timeout_, false); }

ssize_t RequestStream::read(char* ptr, std::size_t size) {
  while (buffered_from_ == buffered_to_) {
    if (!is_readable()) return -1;
    // A read as large as the buffer goes straight to the caller.
    const bool direct = size >= buffer_.size();
    // MSG_DONTWAIT matters even after poll, since a blocking recv that found no data could outlast
    // the deadline.
    const ssize_t n = ::recv(sock_, direct ? ptr : buffer_.data(), direct ? size : buffer_.size(), MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    if (n <= 0 || direct) return n;
    buffered_from_ = 0;
    buffered_to_ = static_cast<std::size_t>(n);
  }
  // May return less than asked: with 100 bytes buffered, a read of 1,000 gets 100.
  const std::size_t taken = std::min(size, buffered_to_ - buffered_from_);
  std::memcpy(ptr, buffer_.data() + buffered_from_, taken);
  buffered_from_ += taken;
  return static_cast<ssize_t>(taken);
}

// May send only part of the data; the count returned says how much. MSG_NOSIGNAL turns a closed
// peer into an error instead of a SIGPIPE.
ssize_t RequestStream::write(const char* ptr, std::size_t size) {
  for (;;) {
    if (!is_writable()) return -1;
    const ssize_t n = ::send(sock_, ptr, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    return n;
  }
}

void RequestStream::get_remote_ip_and_port(std::string& ip, int& port) const {
  sockaddr_storage addr{};
  socklen_t length = sizeof addr;
  if (::getpeername(sock_, reinterpret_cast<sockaddr*>(&addr), &length) == 0) ip_and_port(addr, length, ip, port);
}

void RequestStream::get_local_ip_and_port(std::string& ip, int& port) const {
  sockaddr_storage addr{};
  socklen_t length = sizeof addr;
  if (::getsockname(sock_, reinterpret_cast<sockaddr*>(&addr), &length) == 0) ip_and_port(addr, length, ip, port);
}

}  // namespace miner::devpool
