// The host of the default mode: everything between waves, on the grinding thread. The work is
// polled when the poll interval has passed since the job started or was last polled, the
// temperature is read for each hashrate line and, with a limit, before each wave, and each result
// is sent before the next wave. Once a run of the tool goes past its time limit, the temperature
// is read off the grinding thread from then on (a TemperatureThread, started through `reads`) and
// the line and the guard take its latest reading: a hanging tool costs one wave its time limit,
// not every wave.
#pragma once

#include "mining/mining_host.h"
#include "mining/run_config.h"
#include "mining/run_events.h"
#include "mining/temperature_thread.h"
#include "mining/temperature_watch.h"
#include "mining/thermal_guard.h"
#include "mining/thermometer.h"
#include "util/clock.h"
#include "util/console.h"

namespace miner {

class InlineHost final : public MiningHost {
 public:
  // `work` is polled with the job's address; results go out through `sink`. `thermometer` is read
  // on the grinding thread; `watch` is what `reads` renews once started.
  InlineHost(const RunConfig& config, Clock& clock, Console& console, WorkSource& work, ResultSink& sink,
             RunEvents& events, Thermometer& thermometer, TemperatureWatch& watch, TemperatureReads& reads)
      : config_(config),
        clock_(clock),
        console_(console),
        work_(work),
        sink_(sink),
        events_(events),
        thermometer_(thermometer),
        watch_(watch),
        reads_(reads),
        guard_(config, clock, console) {}

  std::optional<Result<HandedWork>> handed_work(std::string_view, const StopSignal*) override { return std::nullopt; }
  // Waves run whole.
  WaveLimits begin_job(const MiningJob& job) override;
  void rearm(const MiningJob&) override {}
  void end_job() override {}
  std::optional<std::uint32_t> line_temperature() override;
  // The guard's decision (ThermalGuard) on the reading just taken, or on the watch's latest.
  std::optional<std::uint32_t> guard_temperature() override;
  // A failed poll prints "poll error (still grinding): ..." and the job goes on.
  std::optional<std::uint64_t> polled_tip(const MiningJob& job) override;
  void submit_share(const std::shared_ptr<const MiningJob>& job, std::uint64_t nonce, const Hash32& hash,
                    const ShareCount& accepted) override;
  void submit_block(const std::shared_ptr<const MiningJob>& job, std::uint64_t nonce, const Hash32& hash) override;

 private:
  const RunConfig& config_;
  Clock& clock_;
  Console& console_;
  WorkSource& work_;
  ResultSink& sink_;
  RunEvents& events_;
  Thermometer& thermometer_;
  TemperatureWatch& watch_;
  TemperatureReads& reads_;
  ThermalGuard guard_;
  bool reading_off_thread_ = false;  // the tool went past its time limit once: the watch reads
  Clock::Instant last_poll_{};

  // One run of the tool on this thread; the one past the time limit starts the reads.
  TemperatureReading read_here();
};

}  // namespace miner
