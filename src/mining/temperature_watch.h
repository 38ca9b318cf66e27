// The card's temperature read off the thread that mines: --responsive reads it this way from the
// start, the default mode once the tool has run past its time limit. The thermal guard and the
// hashrate line use the latest reading instead of running the tool themselves.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

#include "mining/hashrate.h"
#include "mining/thermal.h"
#include "mining/thermometer.h"
#include "util/clock.h"

namespace miner {

// How often the reading is renewed: every 2 s with the guard on; with it off (limit 0), only as
// often as the hashrate lines need one.
inline constexpr Clock::Duration kGuardedTemperaturePeriod = std::chrono::seconds(2);
inline constexpr Clock::Duration temperature_period(std::uint32_t temp_max) {
  return temp_max != 0 ? kGuardedTemperaturePeriod : Clock::Duration(kHashrateReportPeriod);
}

// A reading and when it came back, on the run's clock.
struct TimedReading {
  TemperatureReading reading;
  Clock::Instant at;
};

// Safe to share between threads: one thread reads, any thread asks for the latest reading.
class TemperatureWatch {
 public:
  TemperatureWatch(Thermometer& thermometer, Clock& clock) : thermometer_(thermometer), clock_(clock) {}

  // Reads the thermometer once and keeps what it gave (a failure included), with the time.
  void read_now();
  // The last reading; nothing before the first.
  std::optional<TimedReading> latest() const;
  // The last reading's temperature; nothing before the first and when the last gave none.
  std::optional<std::uint32_t> latest_celsius() const;

 private:
  Thermometer& thermometer_;
  Clock& clock_;
  mutable std::mutex mutex_;
  std::optional<TimedReading> latest_;
};

}  // namespace miner
