// One card's mining run: every object and every thread of it, started here in one place and, on
// every way the run ends, stopped and joined here in the reverse order.
//
// The threads of a run, in the order they start:
//
//   thread             started by              touches                             ends
//   -----------------  ----------------------  ----------------------------------  -----------------------------------
//   grinding           the caller (run_card)   device, loops, host, events, tip    a stop (after its wave), the thermal
//                                              signal, hashrate cell               cutoff; never when a wave hangs
//   result checker     ResultChecker           its queue, MinerStats               its queue finished, then stopped
//   stats API          StatsServer             MinerStats snapshots; the status    stopped, its connections joined
//                                              page's CardHistory (samples it)
//   card telemetry     TelemetryThread         the management library, MinerStats  stopped, after a reading in flight;
//   (--api-bind)                                                                   at once without the library
//   signal watch       SignalWatch             signals, MinerStats, the stop       told to finish
//   status reports     StatusReports           MinerStats, WaveWatch               stopped
//   watchdog           WatchdogThread          WaveWatch, hashrate cell            stopped; or ends the process with
//                                                                                  status 70 when a wave hangs
//   temperature        TemperatureThread of    its own thermometer and runner,     stopped, after a reading in flight
//   (default mode)     the mode host, started  temperature watch, events
//                      by InlineHost once the
//                      tool ran past its limit
//   temperature, poll  ResponsiveThreads (the  thermometer, poll watch, queue,     stopped (after the drain when a
//   and submission     temperature's is a      result sink, events                 signal stopped the run)
//                      TemperatureThread;
//                      --responsive)
//   heartbeat and      PoolThreads, from the   hashrate cell, tip signal, their    stopped, requests in flight cut
//   long-poll          job loop (pool mode)    own clients; with --responsive the  (the push's fetch too)
//                                              push fetch (a pushed tip's work)
//
// A stop signal sets the stop flag and raises the device's abort: the loops return after the wave
// in flight (at once with --responsive, whose waves are abortable). The run then stops the threads
// in the reverse order, prints the closing line and ends by the signal. Two ends skip the joins,
// because a hung device leaves no other way: the watchdog's (_Exit with status 70, the grinding
// thread being stuck in the wave) and a stop that takes longer than kStopGrace (the signal watch
// ends the process by the signal).
#pragma once

#include <string>
#include <vector>

#include "app/card_history.h"
#include "app/gpu_listing.h"
#include "app/settings.h"
#include "app/stats_documents.h"
#include "mining/ports.h"
#include "mining/run_config.h"
#include "mining/watchdog.h"
#include "util/console.h"

namespace miner {

struct CardRunSetup {
  const RunConfig& config;
  const BuildSettings& build;
  BuildInfo info;           // for the stats API
  std::string kernel_name;  // the kernel the card runs, for the figures
  WatchdogLimits watchdog;
  // The cards "nvidia-smi -L" listed, for the stats API's miner_gpu_info; none when the process
  // has no such list (a run with --gpu-index never runs the tool).
  std::vector<ListedGpu> listed = {};
  // How often the stats API's status page takes a point of the card's history.
  Clock::Duration history_period = kHistoryPeriod;
};

// How a run ended: with an exit status, or stopped by a signal (its closing line printed), which
// the caller ends the process by once the run's objects are gone.
struct RunEnd {
  int status = 0;
  int signal = 0;
};

// Mines on `card` until the run ends.
RunEnd run_card(const CardRunSetup& setup, GrindDevice& card, Console& console);

}  // namespace miner
