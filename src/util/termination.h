// SIGINT and SIGTERM turned into a stop request that a loop polls, and a clock whose sleeps
// end as soon as such a signal arrives.
#pragma once

#include <signal.h>

#include <memory>

#include "util/clock.h"
#include "util/error.h"

namespace miner {

class StopRequest {
 public:
  virtual ~StopRequest() = default;
  // The signal that asked the process to stop, or 0 while none has.
  virtual int signal() const = 0;
};

// Catches SIGINT and SIGTERM for as long as it lives; the previous handling comes back when
// it goes. The handler only records the signal and wakes wait_for(). One instance at a time.
class TerminationSignals final : public StopRequest {
 public:
  static Result<std::unique_ptr<TerminationSignals>> install();
  ~TerminationSignals() override;
  TerminationSignals(const TerminationSignals&) = delete;
  TerminationSignals& operator=(const TerminationSignals&) = delete;

  int signal() const override;
  // Waits up to `d`; returns early when one of the signals arrives meanwhile or has arrived
  // since the previous wait returned.
  void wait_for(Clock::Duration d);
  // Ends a wait_for() in progress (or the next one) early, as a signal would, without one. Safe
  // from any thread.
  void wake();

 private:
  TerminationSignals() = default;
  struct sigaction old_int_ {};
  struct sigaction old_term_ {};
};

// The system clock, with sleeps that end early when `signals` catches a signal. A sleep that a
// stop request may cut short also ends on such a signal; it looks at the stop every
// kStopLookInterval, since the signal wait cannot be woken by it.
class InterruptibleClock final : public Clock {
 public:
  static constexpr Duration kStopLookInterval = std::chrono::milliseconds(20);

  explicit InterruptibleClock(TerminationSignals& signals) : signals_(signals) {}
  Instant now() override { return system_.now(); }
  std::int64_t wall_nanos() override { return system_.wall_nanos(); }
  void sleep(Duration d) override { signals_.wait_for(d); }
  bool sleep_unless_stopped(Duration d, const StopSignal& stop) override;

 private:
  TerminationSignals& signals_;
  SystemClock system_;
};

}  // namespace miner
