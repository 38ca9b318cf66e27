// The card's temperature as the run reads it: one run of nvidia-smi, whose reading is also told
// to the run's events.
#pragma once

#include <cstdint>

#include "mining/run_events.h"
#include "mining/thermal.h"
#include "util/process.h"

namespace miner {

// Used by one thread at a time.
class Thermometer {
 public:
  Thermometer(CommandRunner& commands, std::uint32_t gpu_index, RunEvents& events)
      : commands_(commands), gpu_index_(gpu_index), events_(events) {}

  // The temperature now, in degrees C, or why the tool gives none.
  TemperatureReading read();

 private:
  CommandRunner& commands_;
  const std::uint32_t gpu_index_;
  RunEvents& events_;
};

}  // namespace miner
