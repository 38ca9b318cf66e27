#include "mining/temperature_watch.h"

namespace miner {

void TemperatureWatch::read_now() {
  const auto temperature = thermometer_.read();
  reading_.store(temperature ? *temperature : kNoValue, std::memory_order_relaxed);
}

std::optional<std::uint32_t> TemperatureWatch::latest() const {
  const std::uint64_t value = reading_.load(std::memory_order_relaxed);
  if (value == kNoValue) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

}  // namespace miner
