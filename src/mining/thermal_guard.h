// What the thermal guard decides on before a wave, in either mode, and the two lines that tell
// when it has no temperature to go on and when it has one again.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "mining/run_config.h"
#include "mining/temperature_watch.h"
#include "util/clock.h"
#include "util/console.h"

namespace miner {

// A reading older than this is not decided on.
inline constexpr Clock::Duration kFreshTemperature = std::chrono::seconds(10);

// Used by the grinding thread only.
class ThermalGuard {
 public:
  // Guards card config.gpu_index against config.temp_max; a limit of 0 guards nothing.
  ThermalGuard(const RunConfig& config, Clock& clock, Console& console)
      : config_(config), clock_(clock), console_(console) {}

  // The temperature of `last` when it is a good reading younger than kFreshTemperature on the
  // clock; otherwise nothing, and the guard is blind. Nothing, and no line, without a limit.
  // The first time it is blind for a known reason (the last reading failed, or is too old) it
  // prints "thermal guard: no temperature for gpu {i} ({reason}); mining unguarded" on standard
  // error, the reason escaped; the first good reading after that prints
  // "thermal guard: temperature for gpu {i} is back ({t}C); guarded again". Before any reading
  // it is blind without a line: the first is still on its way.
  std::optional<std::uint32_t> decide_on(const std::optional<TimedReading>& last);

 private:
  const RunConfig& config_;
  Clock& clock_;
  Console& console_;
  bool blind_ = false;  // the line of a blind guard was printed, and no good reading came since
};

}  // namespace miner
