// The thread that reads the card's telemetry into the run's figures for the stats API.
#pragma once

#include <cstdint>
#include <string>

#include "mining/stats.h"
#include "util/clock.h"
#include "util/console.h"
#include "util/owned_thread.h"
#include "util/stop_signal.h"

namespace miner {

inline constexpr Clock::Duration kTelemetryPeriod = std::chrono::seconds(2);

// Loads `library` and reads card `gpu_index` into `stats` once at its start, then every `period`
// on `clock`, until this goes (which stops it and waits for a reading in flight). The first time
// the library is missing or a call fails, one line goes to standard error:
// "card telemetry: <reason>; power and clocks are not shown". Without the library the thread ends
// after that line; the figures stay absent.
class TelemetryThread {
 public:
  TelemetryThread(std::string library, std::uint32_t gpu_index, MinerStats& stats, Clock& clock, Clock::Duration period,
                  Console& console);
  TelemetryThread(const TelemetryThread&) = delete;
  TelemetryThread& operator=(const TelemetryThread&) = delete;

 private:
  void run();

  const std::string library_;
  const std::uint32_t gpu_index_;
  MinerStats& stats_;
  Clock& clock_;
  const Clock::Duration period_;
  Console& console_;
  StopSignal stop_;
  OwnedThread thread_;  // last: stopped and joined first
};

}  // namespace miner
