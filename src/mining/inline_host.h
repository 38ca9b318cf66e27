// The host of the default mode: everything between waves, on the grinding thread. The work is
// polled when the poll interval has passed since the job started or was last polled, the
// temperature is read for each hashrate line and, with a limit, before each wave, and each result
// is sent before the next wave.
#pragma once

#include "mining/mining_host.h"
#include "mining/run_config.h"
#include "mining/run_events.h"
#include "mining/thermometer.h"
#include "util/clock.h"
#include "util/console.h"

namespace miner {

class InlineHost final : public MiningHost {
 public:
  // `work` is polled with the job's address; results go out through `sink`.
  InlineHost(const RunConfig& config, Clock& clock, Console& console, WorkSource& work, ResultSink& sink,
             RunEvents& events, Thermometer& thermometer)
      : config_(config),
        clock_(clock),
        console_(console),
        work_(work),
        sink_(sink),
        events_(events),
        thermometer_(thermometer) {}

  std::optional<FetchedWork> handed_work(std::string_view) override { return std::nullopt; }
  // Waves run whole.
  WaveLimits begin_job(const MiningJob& job) override;
  void rearm(const MiningJob&) override {}
  void end_job() override {}
  std::optional<std::uint32_t> line_temperature() override { return thermometer_.read(); }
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
  Clock::Instant last_poll_{};
};

}  // namespace miner
