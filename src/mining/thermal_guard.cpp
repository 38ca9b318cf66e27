/*
 * Filters the latest reading down to one fit to decide on, and reports only the changes between
 * guarded and blind.
 */
#include "mining/thermal_guard.h"

#include <string>

#include "util/printable.h"

namespace miner {

std::optional<std::uint32_t> ThermalGuard::decide_on(const std::optional<TimedReading>& last) {
  if (config_.temp_max == 0 || !last) return std::nullopt;
  const std::string gpu = "gpu " + std::to_string(config_.gpu_index);
  std::string reason;
  if (!last->reading.celsius) {
    reason = last->reading.failure;
  } else if (const Clock::Duration age = clock_.now() - last->at; age >= kFreshTemperature) {
    reason = "last reading " + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(age).count()) + "s old";
  } else {
    // Clearing the flag lets a later loss of the temperature be reported again.
    if (blind_) {
      blind_ = false;
      console_.err("thermal guard: temperature for " + gpu + " is back (" + std::to_string(*last->reading.celsius) +
                   "C); guarded again");
    }
    return last->reading.celsius;
  }
  if (!blind_) {
    blind_ = true;
    console_.err("thermal guard: no temperature for " + gpu + " (" + printable(reason) + "); mining unguarded");
  }
  return std::nullopt;
}

}  // namespace miner
