// Everything the grind and job loops use; owned by the run, alive for the whole run.
#pragma once

#include <atomic>
#include <cstdint>

#include "mining/mining_host.h"
#include "mining/ports.h"
#include "mining/run_config.h"
#include "mining/run_events.h"
#include "mining/thermometer.h"
#include "net/tip_signal.h"
#include "util/clock.h"
#include "util/console.h"
#include "util/stop_signal.h"

namespace miner {

struct MiningContext {
  const RunConfig& config;
  Clock& clock;
  Console& console;
  GrindDevice& device;
  WorkSource& work;  // the job loop's fetches
  MiningHost& host;
  RunEvents& events;
  Thermometer& thermometer;                   // the thermal pause's readings, on the grinding thread
  TipSignal& tip;                             // heights pushed by the long-poll thread
  std::atomic<std::uint64_t>& hashrate_cell;  // read by the heartbeat thread
  // Requested once to end the run: the loops return after the wave in flight, and their pauses end
  // at once. May be null.
  const StopSignal* stop = nullptr;

  bool stopping() const { return stop != nullptr && stop->requested(); }
  // Sleeps `d` on the clock; a stop ends the sleep early.
  void pause(Clock::Duration d) const {
    if (stop != nullptr)
      stop->sleep_for(clock, d);
    else
      clock.sleep(d);
  }
};

}  // namespace miner
