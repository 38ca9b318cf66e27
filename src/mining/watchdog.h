// The watchdog of a hung card: a wave that does not return (a driver hang, a card off the bus)
// would leave the process alive and the heartbeat reporting the last hashrate. Every launch and
// return of the grind loop's waves is recorded (the run's events); a thread checks once a second and
// ends the run with kWatchdogStatus when the wave in flight is overdue. Time without a wave in
// flight (waiting for work, a thermal pause) never counts.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "util/clock.h"
#include "util/console.h"
#include "util/stop_signal.h"

namespace miner {

inline constexpr int kWatchdogStatus = 70;
inline constexpr Clock::Duration kWatchdogCheckPeriod = std::chrono::seconds(1);

// A wave is overdue after max(floor, wave_multiple x the longest wave of the run). Before any wave
// has returned there is no longest wave: the first gets `first_wave`, so that a very large --wave
// is not taken for a hang.
struct WatchdogLimits {
  Clock::Duration floor = std::chrono::seconds(60);
  int wave_multiple = 5;
  Clock::Duration first_wave = std::chrono::minutes(10);
};

// How long a wave may run, given the longest that has returned so far (none yet: nothing).
Clock::Duration watchdog_limit(const WatchdogLimits& limits, std::optional<Clock::Duration> longest_wave);

// Launches and returns of the grind loop's waves, read by the watchdog thread. Thread-safe.
class WaveWatch {
 public:
  explicit WaveWatch(WatchdogLimits limits = {}) : limits_(limits) {}
  void launched(Clock::Instant at);
  void returned(Clock::Instant at);
  // How long the wave in flight has run at `now` when that is beyond its limit; nothing while no
  // wave is in flight or it is within its limit.
  std::optional<Clock::Duration> overdue(Clock::Instant now) const;

  struct Progress {
    std::optional<Clock::Duration> in_flight;       // how long the wave in flight has run
    std::optional<Clock::Duration> longest;         // the longest wave that has returned
    std::optional<Clock::Duration> since_returned;  // since the last wave returned
  };
  Progress progress(Clock::Instant now) const;

 private:
  const WatchdogLimits limits_;
  mutable std::mutex mutex_;
  bool in_flight_ = false;
  Clock::Instant launched_at_{};
  std::optional<Clock::Duration> longest_;
  std::optional<Clock::Instant> returned_at_;
};

// Checks `watch` every kWatchdogCheckPeriod while `keep_going` holds. When a wave is overdue:
// stores 0 in `hashrate_cell` (the heartbeat reports it), prints "watchdog: no wave completed for
// {s}s" on standard error, sleeps `report_time` (one heartbeat period in pool mode, so the 0 goes
// out; zero otherwise) and returns kWatchdogStatus. Returns 0 when `keep_going` ends the watch.
// With `stop`, its request ends the watch at once (its sleeps too), as `keep_going` ending would.
int watch_waves(const WaveWatch& watch, Clock& clock, Console& console, std::atomic<std::uint64_t>& hashrate_cell,
                Clock::Duration report_time, const std::function<bool()>& keep_going, const StopSignal* stop = nullptr);

}  // namespace miner
