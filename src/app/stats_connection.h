// One client connection of the stats API as the server's event loop drives it: the request head
// read as it arrives, the answer written, then a short linger before the close. The socket is
// non-blocking, so no step ever waits; every phase has a deadline.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "app/stats_request_head.h"
#include "app/stats_server_limits.h"

namespace miner {

class StatsConnection {
 public:
  using Instant = std::chrono::steady_clock::time_point;

  // Takes `fd`, a non-blocking socket accepted at `accepted` from client address `peer`.
  StatsConnection(int fd, std::string peer, const StatsServerLimits& limits, std::string token, Instant accepted);
  ~StatsConnection();  // closes the socket
  StatsConnection(const StatsConnection&) = delete;
  StatsConnection& operator=(const StatsConnection&) = delete;

  int fd() const { return fd_; }
  const std::string& peer() const { return peer_; }
  // What to poll the socket for in this phase.
  short events() const;
  // When this phase ends if nothing happens before.
  Instant deadline() const { return deadline_; }

  // Does what the socket allows now (`revents` as poll gave them, 0 when it was not ready) and
  // what the time asks: an answer of its own to a head that is too long, unauthorized or late.
  void step(short revents, Instant now);
  // A complete head waits for answer(); request() has it.
  bool wants_answer() const { return phase_ == Phase::Answering; }
  const RequestHeadReader& request() const { return head_; }
  void answer(std::string text, Instant now);
  // Closed: the loop drops it.
  bool done() const { return phase_ == Phase::Done; }

 private:
  enum class Phase { Head, Answering, Writing, Lingering, Done };
  void read_head(Instant now);
  void write(Instant now);
  void linger();

  const int fd_;
  const std::string peer_;
  const StatsServerLimits limits_;
  RequestHeadReader head_;
  Phase phase_ = Phase::Head;
  Instant deadline_;
  std::string out_;
  std::size_t sent_ = 0;
  std::size_t drained_ = 0;
};

// Writes `text` to the freshly accepted non-blocking socket `fd` as far as it goes at once, reads
// what the client has sent so far, and closes it: an answer that holds no place.
void answer_and_close(int fd, std::string_view text);

}  // namespace miner
