/*
 * Polls the card through the loaded library on a thread of its own and hands each reading to the
 * run's stats.
 */
#include "mining/telemetry_thread.h"

#include "mining/nvml_telemetry.h"

namespace miner {

TelemetryThread::TelemetryThread(std::string library, std::uint32_t gpu_index, MinerStats& stats, Clock& clock,
                                 Clock::Duration period, Console& console)
    : library_(std::move(library)),
      gpu_index_(gpu_index),
      stats_(stats),
      clock_(clock),
      period_(period),
      console_(console) {
  // Started in the body, once the members that run uses have been initialised.
  thread_.start([this] { run(); }, [this] { stop_.request(); }, console_);
}

void TelemetryThread::run() {
  auto said = [this](const std::string& reason) {
    console_.err("card telemetry: " + reason + "; power and clocks are not shown");
  };
  auto library = NvmlLibrary::open(library_);
  if (!library) {
    said(library.error().message());
    return;
  }
  // Lives as long as the loop, so later failures stay silent even after good readings in between.
  bool told = false;
  do {
    NvmlLibrary::Reading reading = library.value()->read(gpu_index_);
    if (reading.failure && !told) {
      told = true;
      said(*reading.failure);
    }
    // A reading with a failure is passed on too.
    stats_.telemetry_read(std::move(reading.telemetry));
  } while (!stop_.sleep_for(clock_, period_));
}

}  // namespace miner
