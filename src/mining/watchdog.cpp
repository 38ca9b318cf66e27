/*
 * Detects a wave that runs far longer than the ones before it and ends the watch with a status.
 * The mining side marks each launch and return in WaveWatch, while watch_waves polls the same
 * object under its mutex. The longest wave so far sets the limit, so the allowance grows with the
 * waves seen.
 */
#include "mining/watchdog.h"

#include <algorithm>
#include <string>

namespace miner {

// wave_multiple must not be zero, as it divides below. With a multiple of 10 and a floor of 60 s,
// a longest wave of 3 s gives 60 s and one of 8 s gives 80 s.
Clock::Duration watchdog_limit(const WatchdogLimits& limits, std::optional<Clock::Duration> longest_wave) {
  if (!longest_wave) return limits.first_wave;
  // Saturates: a wave longer than Duration::max() / multiple would otherwise wrap the limit negative.
  const Clock::Duration scaled = *longest_wave > Clock::Duration::max() / limits.wave_multiple
                                     ? Clock::Duration::max()
                                     : *longest_wave * limits.wave_multiple;
  return std::max(limits.floor, scaled);
}

void WaveWatch::launched(Clock::Instant at) {
  const std::lock_guard lock(mutex_);
  in_flight_ = true;
  launched_at_ = at;
}

void WaveWatch::returned(Clock::Instant at) {
  const std::lock_guard lock(mutex_);
  // A return without a launch is ignored, so it can't count as a wave or be timed from an old
  // launch.
  if (!in_flight_) return;
  in_flight_ = false;
  returned_at_ = at;
  const Clock::Duration took = std::max(Clock::Duration::zero(), at - launched_at_);
  if (!longest_ || took > *longest_) longest_ = took;
}

std::optional<Clock::Duration> WaveWatch::overdue(Clock::Instant now) const {
  const std::lock_guard lock(mutex_);
  // The caller may have taken now before a launch on another thread; such a wave is not overdue.
  if (!in_flight_ || now < launched_at_) return std::nullopt;
  const Clock::Duration running = now - launched_at_;
  // Running for exactly the limit is still allowed.
  if (running <= watchdog_limit(limits_, longest_)) return std::nullopt;
  return running;
}

WaveWatch::Progress WaveWatch::progress(Clock::Instant now) const {
  const std::lock_guard lock(mutex_);
  Progress p;
  if (in_flight_) p.in_flight = std::max(Clock::Duration::zero(), now - launched_at_);
  p.longest = longest_;
  if (returned_at_) p.since_returned = std::max(Clock::Duration::zero(), now - *returned_at_);
  return p;
}

int watch_waves(const WaveWatch& watch, Clock& clock, Console& console, std::atomic<std::uint64_t>& hashrate_cell,
                Clock::Duration report_time, const std::function<bool()>& keep_going, const StopSignal* stop) {
  while (keep_going()) {
    // Without a stop signal, an end is noticed only through keep_going, after the sleep has run
    // its full length.
    if (stop == nullptr)
      clock.sleep(kWatchdogCheckPeriod);
    else if (stop->sleep_for(clock, kWatchdogCheckPeriod))
      return 0;
    const auto running = watch.overdue(clock.now());
    if (!running) continue;
    hashrate_cell.store(0, std::memory_order_relaxed);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(*running).count();
    console.err("watchdog: no wave completed for " + std::to_string(seconds) + "s");
    // Leaves the zero in the cell for report_time before the status is returned, so that it can
    // still be read.
    if (report_time > Clock::Duration::zero()) clock.sleep(report_time);
    return kWatchdogStatus;
  }
  return 0;
}

}  // namespace miner
