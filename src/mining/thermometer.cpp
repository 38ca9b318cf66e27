#include "mining/thermometer.h"

#include "mining/thermal.h"

namespace miner {

std::optional<std::uint32_t> Thermometer::read() {
  const auto celsius = query_gpu_temperature(commands_, gpu_index_);
  events_.temperature_read(celsius);
  return celsius;
}

}  // namespace miner
