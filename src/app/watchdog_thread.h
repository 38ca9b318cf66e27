// The watchdog's thread: checks a WaveWatch and ends the process with the watchdog's status when
// a wave hangs. The run starts one for its waves (run_card), the start-up one for the waves of
// the `--wave auto` calibration (calibrate_card_wave); each owner stops and joins its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "mining/watchdog.h"
#include "util/clock.h"
#include "util/console.h"
#include "util/owned_thread.h"
#include "util/stop_signal.h"

namespace miner {

class WatchdogThread {
 public:
  // What the watchdog does, on its thread, once a wave hung: by default ends the process with
  // `status` at once (_Exit), the grinding thread being stuck in the wave, so no join is possible.
  // One that returns ends the watch.
  using End = std::function<void(int status)>;
  static void end_process(int status);

  // Watches `waves` (watch_waves): a wave that hangs zeroes `hashrate_cell`, prints the
  // watchdog's line, waits `report_time` (one heartbeat period and its time limit in pool mode, so
  // the zero goes out) and ends with `end`.
  WatchdogThread(const WaveWatch& waves, Clock::Duration report_time, std::atomic<std::uint64_t>& hashrate_cell,
                 Clock& clock, Console& console, End end = end_process);

 private:
  StopSignal stop_;
  OwnedThread thread_;  // last: starts once the rest is set up
};

}  // namespace miner
