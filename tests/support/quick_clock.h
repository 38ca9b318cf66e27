// A clock for tests on real threads: its first few sleeps pass at once, so that a loop's cadence
// is not waited out, and every other sleep lasts its real time unless the stop ends it.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "util/clock.h"
#include "util/stop_signal.h"

namespace miner::test {

// The first `instant` sleeps made on a stop (of length `only`, when given) pass at once. Records
// every sleep made on a stop. Safe across threads.
class QuickClock final : public Clock {
 public:
  explicit QuickClock(int instant, std::optional<Duration> only = std::nullopt) : instant_(instant), only_(only) {}
  Instant now() override { return std::chrono::steady_clock::now(); }
  std::int64_t wall_nanos() override { return 0; }
  void sleep(Duration d) override { std::this_thread::sleep_for(d); }
  bool sleep_unless_stopped(Duration d, const StopSignal& stop) override {
    {
      const std::lock_guard lock(mutex_);
      sleeps_.push_back(d);
      if (instant_ > 0 && (!only_ || d == *only_)) {
        --instant_;
        return stop.requested();
      }
    }
    return stop.wait_for(d);
  }
  std::vector<Duration> sleeps() const {
    const std::lock_guard lock(mutex_);
    return sleeps_;
  }

 private:
  mutable std::mutex mutex_;
  int instant_;
  const std::optional<Duration> only_;
  std::vector<Duration> sleeps_;
};

}  // namespace miner::test
