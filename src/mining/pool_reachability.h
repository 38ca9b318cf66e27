// Whether the pool (or node) answers: the outage lines and the count of results lost in one.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "util/clock.h"
#include "util/console.h"

namespace miner {

// Fed with every request of the main thread's clients and, in --responsive mode, of the poll and
// submission threads'. With `lines` on it prints one line when an outage begins and one when it
// ends. Thread-safe.
class PoolReachability {
 public:
  PoolReachability(Console& console, Clock& clock, bool lines) : console_(console), clock_(clock), lines_(lines) {}
  // Returns whether the pool is reachable now: false from an unanswered request until an answered one.
  bool exchange(bool answered);
  // A result that got no answer: counted in the outage's lost results while the pool is down.
  void result_lost();

 private:
  std::mutex mutex_;
  Console& console_;
  Clock& clock_;
  const bool lines_;
  bool down_ = false;
  Clock::Instant down_since_{};
  std::uint64_t lost_ = 0;
};

// "2026-12-20T16:20:05Z" for wall nanoseconds since the epoch.
std::string utc_time_text(std::int64_t wall_nanos);

}  // namespace miner
