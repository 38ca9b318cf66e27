// A FakeClock with a hook after every sleep, so that a test can act "while" the code under test
// waits: end a child, send a report, request the stop. Not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "util/clock.h"
#include "util/stop_signal.h"

namespace miner::test {

class ScriptedClock final : public Clock {
 public:
  Instant now() override { return fake.now(); }
  std::int64_t wall_nanos() override { return fake.wall_nanos(); }
  void sleep(Duration d) override {
    fake.sleep(d);
    if (after_sleep) after_sleep(fake.sleeps.size() - 1);
  }
  bool sleep_unless_stopped(Duration d, const StopSignal& stop) override { return sleep_as_scripted(*this, d, stop); }

  // Runs after each sleep, with the 0-based number of that sleep.
  std::function<void(std::size_t)> after_sleep;
  FakeClock fake;  // its sleeps are this clock's
};

}  // namespace miner::test
