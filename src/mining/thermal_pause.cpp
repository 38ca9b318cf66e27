/*
 * Holds the mining thread in a loop between the hot limit and the lower resume level, and measures
 * the time spent there.
 */
#include "mining/thermal_pause.h"

#include <string>

namespace miner {

std::optional<Clock::Duration> pause_while_hot(MiningContext& ctx) {
  const RunConfig& config = ctx.config;
  const std::string gpu = "gpu " + std::to_string(config.gpu_index);
  const auto hot = ctx.host.guard_temperature();
  if (!hot || *hot < config.temp_max) return std::nullopt;

  const Clock::Instant paused_at = ctx.clock.now();
  ctx.console.err("thermal pause: " + gpu + " at " + std::to_string(*hot) + "C (limit " +
                  std::to_string(config.temp_max) + "C), resuming at " + std::to_string(config.temp_resume) + "C");
  // No wave runs during the pause, so the last rate would otherwise stay on show.
  ctx.hashrate_cell.store(0, std::memory_order_relaxed);
  ctx.events.thermal_paused(true);
  const auto paused_for = [&] {
    ctx.events.thermal_paused(false);
    const Clock::Instant resumed_at = ctx.clock.now();
    return resumed_at > paused_at ? resumed_at - paused_at : Clock::Duration::zero();
  };
  for (;;) {
    ctx.pause(kThermalPauseCheckPeriod);
    // Checked before the next reading, so a stop doesn't wait for another run of the tool.
    if (ctx.stopping()) return paused_for();
    const auto now = ctx.thermometer.read().celsius;
    // With a limit of 85 and a resume level of 70, a pause begun at 85 goes on at 71 and ends at
    // 70.
    if (!now || *now > config.temp_resume) continue;
    ctx.console.err("thermal resume: " + gpu + " at " + std::to_string(*now) + "C");
    return paused_for();
  }
}

}  // namespace miner
