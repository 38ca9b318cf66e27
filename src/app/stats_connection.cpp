/*
 * Takes one HTTP client through reading the request head, answering, sending and draining, with
 * socket calls that do not wait. The caller polls for what events() asks and hands the result to
 * step(), which does the phase's work and then applies its deadline. A complete head parks the
 * connection in Answering, where step() does nothing until answer() brings the text. Refusals such
 * as an overlong head skip that pause and are sent directly.
 */
#include "app/stats_connection.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "app/stats_http.h"

namespace miner {
namespace {

using std::chrono::milliseconds;

bool would_block() { return errno == EAGAIN || errno == EWOULDBLOCK; }

// Reads and drops what has arrived, at most `limit` bytes; false once the client has closed or
// the connection failed.
bool drop_arrived(int fd, std::size_t limit, std::size_t& dropped) {
  char buf[16384];
  while (dropped < limit) {
    const ssize_t n = recv(fd, buf, std::min(sizeof buf, limit - dropped), MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && would_block()) return true;
    if (n <= 0) return false;
    dropped += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

// Does not wait for the client: once the socket's buffer is full, the rest of the text is given
// up, so this suits short answers.
void answer_and_close(int fd, std::string_view text) {
  while (!text.empty()) {
    // MSG_NOSIGNAL turns a client that has gone into an error instead of a SIGPIPE, which would by
    // default end the process.
    const ssize_t n = send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  shutdown(fd, SHUT_WR);
  // A close with unread bytes resets the connection, which may destroy the answer in flight.
  std::size_t dropped = 0;
  drop_arrived(fd, 64 * 1024, dropped);
  close(fd);
}

StatsConnection::StatsConnection(int fd, std::string peer, const StatsServerLimits& limits, std::string token,
                                 Instant accepted)
    : fd_(fd),
      peer_(std::move(peer)),
      limits_(limits),
      head_(limits.max_request_head, std::move(token)),
      deadline_(accepted + milliseconds(limits.head_timeout_ms)) {}

StatsConnection::~StatsConnection() { close(fd_); }

short StatsConnection::events() const {
  switch (phase_) {
    case Phase::Head:
    case Phase::Lingering:
      return POLLIN;
    case Phase::Writing:
      return POLLOUT;
    case Phase::Answering:
    case Phase::Done:
      // Nothing is asked for, yet poll() can still report a hang-up or error; step() ignores it in
      // these phases.
      break;
  }
  return 0;
}

void StatsConnection::step(short revents, Instant now) {
  switch (phase_) {
    case Phase::Head:
      if (revents != 0) read_head(now);
      // The phase is checked again because the read may just have completed the head. The deadline
      // covers the whole head, so a client sending byte by byte does not extend it.
      if (phase_ == Phase::Head && now >= deadline_) {
        answer_and_close(fd_, plain_answer(408, "Request Timeout"));
        phase_ = Phase::Done;
      }
      break;
    case Phase::Writing:
      if (revents != 0) write(now);
      if (phase_ == Phase::Writing && now >= deadline_) phase_ = Phase::Done;  // the client does not read
      break;
    case Phase::Lingering:
      if (revents != 0) linger();
      if (phase_ == Phase::Lingering && now >= deadline_) phase_ = Phase::Done;
      break;
    case Phase::Answering:
    case Phase::Done:
      break;
  }
}

void StatsConnection::read_head(Instant now) {
  char buf[16384];
  while (head_.state() == RequestHeadReader::State::Reading) {
    // Never more than the head may still take: the limit is exact.
    const ssize_t n = recv(fd_, buf, std::min(sizeof buf, head_.room()), MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && would_block()) return;
    if (n <= 0) {  // the client went away
      phase_ = Phase::Done;
      return;
    }
    head_.add(std::string_view(buf, static_cast<std::size_t>(n)));
  }
  // Reached only with a verdict, since a read that would block or has failed returned above.
  switch (head_.state()) {
    case RequestHeadReader::State::Complete:
      phase_ = Phase::Answering;
      break;
    case RequestHeadReader::State::TooLong:
      // A head that outgrows the limit within its first line has too long a target (414); after
      // that line, the header fields are to blame (431).
      answer(head_.request_line_complete() ? plain_answer(431, "Request Header Fields Too Large")
                                           : plain_answer(414, "URI Too Long"),
             now);
      break;
    case RequestHeadReader::State::Unauthorized:
      answer(unauthorized_answer(head_.path()), now);
      break;
    case RequestHeadReader::State::Reading:
      break;
  }
}

void StatsConnection::answer(std::string text, Instant now) {
  out_ = std::move(text);
  sent_ = 0;
  phase_ = Phase::Writing;
  // One deadline for the whole answer: partial progress does not renew it.
  deadline_ = now + milliseconds(limits_.write_timeout_ms);
  // Tried at once, so an answer that fits the socket's buffer needs no further round of polling.
  write(now);
}

void StatsConnection::write(Instant now) {
  while (sent_ < out_.size()) {
    const ssize_t n = send(fd_, out_.data() + sent_, out_.size() - sent_, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    // sent_ keeps the position, and the next writable event resumes there.
    if (n < 0 && would_block()) return;
    if (n <= 0) {
      phase_ = Phase::Done;
      return;
    }
    sent_ += static_cast<std::size_t>(n);
  }
  shutdown(fd_, SHUT_WR);
  phase_ = Phase::Lingering;
  deadline_ = now + milliseconds(limits_.linger_ms);
  linger();
}

void StatsConnection::linger() {
  // drained_ adds up over the calls, so the limit holds for the whole linger: with a limit of 1000
  // and 600 dropped, the next call takes at most 400.
  if (!drop_arrived(fd_, limits_.linger_bytes, drained_) || drained_ >= limits_.linger_bytes) phase_ = Phase::Done;
}

}  // namespace miner
