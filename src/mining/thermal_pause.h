// Pausing on heat (--temp-resume): instead of ending the run at the thermal limit, the miner stops
// launching waves until the card has cooled to the resume level. The pool threads keep running;
// the heartbeat reports 0 while paused.
#pragma once

#include <chrono>
#include <optional>

#include "mining/mining_context.h"

namespace miner {

inline constexpr Clock::Duration kThermalPauseCheckPeriod = std::chrono::seconds(2);

// Run before a wave when ctx.config.temp_resume is set. Takes the temperature the host's thermal
// guard decides on (MiningHost::guard_temperature); below ctx.config.temp_max, or none, returns
// nothing and mining goes on. At or above it: prints
// "thermal pause: gpu {i} at {t}C (limit {max}C), resuming at {N}C" on standard error, stores 0 in
// the hashrate cell, tells the run's events the pause has begun, reads again every
// kThermalPauseCheckPeriod (ctx.thermometer; an unreadable reading keeps it paused) and, once the
// card is at or below temp_resume, prints "thermal resume: gpu {i} at {t}C" on standard error,
// tells the events the pause has ended and returns how long it was paused. A stop ends the pause
// as a resume does, without the line.
std::optional<Clock::Duration> pause_while_hot(MiningContext& ctx);

}  // namespace miner
