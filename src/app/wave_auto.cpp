#include "app/wave_auto.h"

#include <atomic>
#include <cstdint>
#include <utility>

#include "mining/thermal.h"

namespace miner {

CalibrationHooks mode_calibration_hooks(const RunConfig& config, CommandRunner& commands) {
  CalibrationHooks hooks;
  if (config.responsive) {
    // As ResponsiveHost::begin_job gives them (a fee job's deadline aside).
    hooks.wave_limits.abortable = true;
    hooks.wave_limits.max_results = kMaxWaveResults;
  }
  // grind_job reads the temperature before each wave for the thermal pause (--temp-resume), or
  // asks the host for the guard's reading: the default mode's runs the tool when there is a limit,
  // --responsive's is its temperature thread's last.
  if (config.temp_resume > 0 || (!config.responsive && config.temp_max > 0)) {
    const std::uint32_t gpu = config.gpu_index;
    hooks.between_waves = [&commands, gpu] { (void)query_gpu_temperature(commands, gpu); };
  }
  return hooks;
}

Result<WaveChoice> calibrate_card_wave(const RunConfig& config, const Result<DeviceInfo>& info, GrindDevice& card,
                                       CommandRunner& commands, const WatchdogLimits& watchdog, Clock& clock,
                                       Console& console, WatchdogThread::End end, const CalibrationLimits& limits) {
  CalibrationHooks hooks = mode_calibration_hooks(config, commands);
  WaveWatch waves(watchdog);
  hooks.watch = &waves;
  std::atomic<std::uint64_t> hashrate_cell{0};  // no heartbeat runs yet: nothing reports it
  Result<WaveChoice> choice = Error("not calibrated");
  {
    const WatchdogThread watch(waves, Clock::Duration::zero(), hashrate_cell, clock, console, std::move(end));
    choice = calibrate_wave(info, card, config.tpb, clock, limits, hooks);
  }  // the watchdog stopped and joined
  if (!choice) return choice;
  console.out(wave_choice_line(*choice));
  console.out(wave_curve_line(*choice));
  return choice;
}

}  // namespace miner
