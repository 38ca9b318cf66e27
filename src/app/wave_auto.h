// `--wave auto` on this process's card at start-up, before the banner: the calibration with the
// limits and the host work of the run's mode, under a watchdog of its own, and its two lines.
//
//   thread                started by            touches              ends
//   --------------------  --------------------  -------------------  -------------------------------------
//   calibration watchdog  calibrate_card_wave   its WaveWatch        when the calibration returns; or ends
//                                                                    the process with status 70 when a
//                                                                    calibration wave hangs
#pragma once

#include <functional>

#include "app/watchdog_thread.h"
#include "mining/ports.h"
#include "mining/run_config.h"
#include "mining/wave_calibration.h"
#include "util/clock.h"
#include "util/console.h"
#include "util/error.h"
#include "util/process.h"

namespace miner {

// The calibration's waves run with the limits the mode's host gives a job's waves; its host time
// is that of the work the mode's grind loop does on the grinding thread before each wave: one
// temperature reading (`commands`) with --temp-resume, or in the default mode with --temp-max.
CalibrationHooks mode_calibration_hooks(const RunConfig& config, CommandRunner& commands);

// Calibrates the card's wave with the mode's hooks while a watchdog with `watchdog` limits
// watches its waves; a wave that hangs ends with `end` (by default the process, with status 70).
// Prints "wave auto: ..." and "wave auto curve: ..." on standard output when it succeeds.
Result<WaveChoice> calibrate_card_wave(const RunConfig& config, const Result<DeviceInfo>& info, GrindDevice& card,
                                       CommandRunner& commands, const WatchdogLimits& watchdog, Clock& clock,
                                       Console& console, WatchdogThread::End end = WatchdogThread::end_process,
                                       const CalibrationLimits& limits = {});

}  // namespace miner
