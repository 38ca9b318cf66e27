// Time seam: the loops take a Clock so tests can drive their cadences without real waits.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

namespace miner {

class StopSignal;  // util/stop_signal.h

class Clock {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::nanoseconds;

  virtual ~Clock() = default;
  virtual Instant now() = 0;
  // Nanoseconds since the UNIX epoch on the wall clock; negative before it.
  virtual std::int64_t wall_nanos() = 0;
  virtual void sleep(Duration d) = 0;
  // Sleeps `d` unless `stop` is requested first; true when it was, before or during the sleep.
  // Callers use StopSignal::sleep_for. Each clock states its form: a real one waits on `stop`
  // and wakes as soon as it is requested; a scripted one sleeps as sleep(d) does
  // (sleep_as_scripted), seeing only a request made before or during that call.
  virtual bool sleep_unless_stopped(Duration d, const StopSignal& stop) = 0;
};

// `seconds` as a Clock::Duration, or Duration::max() (about 292 years) when that many
// nanoseconds do not fit: a duration from a user's value saturates instead of wrapping.
constexpr Clock::Duration saturating_seconds(std::uint64_t seconds) {
  constexpr std::uint64_t kMaxWholeSeconds =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(Clock::Duration::max()).count());
  if (seconds > kMaxWholeSeconds) return Clock::Duration::max();
  return std::chrono::seconds(static_cast<std::int64_t>(seconds));
}

// `t + d` for d >= 0, held at the clock's last instant where the sum would not fit.
constexpr Clock::Instant saturating_add(Clock::Instant t, Clock::Duration d) {
  if (d > Clock::Instant::max() - t) return Clock::Instant::max();
  return t + d;
}

// The process's real clocks. Safe to share between threads. A stop request wakes a sleep on
// it at once.
class SystemClock final : public Clock {
 public:
  Instant now() override { return std::chrono::steady_clock::now(); }
  std::int64_t wall_nanos() override;
  void sleep(Duration d) override;
  bool sleep_unless_stopped(Duration d, const StopSignal& stop) override;
};

// A clock that only moves when slept on or advanced; records each sleep. Not thread-safe.
class FakeClock final : public Clock {
 public:
  Instant now() override { return now_; }
  std::int64_t wall_nanos() override { return wall_; }
  void sleep(Duration d) override {
    sleeps.push_back(d);
    now_ = saturating_add(now_, d);
  }
  // Scripted: one recorded sleep, none once a stop has been requested.
  bool sleep_unless_stopped(Duration d, const StopSignal& stop) override;
  void advance(Duration d) { now_ = saturating_add(now_, d); }
  void set_wall_nanos(std::int64_t w) { wall_ = w; }

  std::vector<Duration> sleeps;

 private:
  Instant now_{std::chrono::hours(1000)};
  std::int64_t wall_ = 1'700'000'000'000'000'000;
};

}  // namespace miner
