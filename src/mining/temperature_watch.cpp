/*
 * Keeps the latest temperature reading under a mutex, written by one thread and copied out to
 * others.
 */
#include "mining/temperature_watch.h"

#include <utility>

namespace miner {

void TemperatureWatch::read_now() {
  // Read before the lock is taken, so callers of latest don't wait while the tool runs.
  TemperatureReading reading = thermometer_.read();
  const Clock::Instant at = clock_.now();
  const std::lock_guard lock(mutex_);
  latest_ = TimedReading{std::move(reading), at};
}

std::optional<TimedReading> TemperatureWatch::latest() const {
  const std::lock_guard lock(mutex_);
  return latest_;
}

std::optional<std::uint32_t> TemperatureWatch::latest_celsius() const {
  const std::lock_guard lock(mutex_);
  if (!latest_) return std::nullopt;
  return latest_->reading.celsius;
}

}  // namespace miner
