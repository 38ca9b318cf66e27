// The card's temperature in --responsive mode, read by a thread of its own: the thermal guard and
// the hashrate line use the latest reading instead of running the tool themselves.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

#include "mining/hashrate.h"
#include "mining/thermometer.h"
#include "util/clock.h"

namespace miner {

// How often the reading is renewed: every 2 s with the guard on; with it off (limit 0), only as
// often as the hashrate lines need one.
inline constexpr Clock::Duration kGuardedTemperaturePeriod = std::chrono::seconds(2);
inline constexpr Clock::Duration temperature_period(std::uint32_t temp_max) {
  return temp_max != 0 ? kGuardedTemperaturePeriod : Clock::Duration(kHashrateReportPeriod);
}

// Safe to share between threads: one thread reads, any thread asks for the latest reading.
class TemperatureWatch {
 public:
  explicit TemperatureWatch(Thermometer& thermometer) : thermometer_(thermometer) {}

  // Reads the thermometer once and keeps what it gave (no value included).
  void read_now();
  // The last reading; nothing before the first and when the last gave no value.
  std::optional<std::uint32_t> latest() const;

 private:
  static constexpr std::uint64_t kNoValue = ~std::uint64_t{0};
  Thermometer& thermometer_;
  std::atomic<std::uint64_t> reading_{kNoValue};
};

}  // namespace miner
