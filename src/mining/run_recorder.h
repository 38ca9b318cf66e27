// The run's events delivered where they count: the figures of the stats API and summary lines,
// the watchdog's wave watch, the pool's reachability and, with --verify-results, the result
// checker.
#pragma once

#include "mining/pool_reachability.h"
#include "mining/result_check.h"
#include "mining/run_events.h"
#include "mining/stats.h"
#include "mining/watchdog.h"

namespace miner {

// Thread-safe as everything it feeds is.
class RunRecorder final : public RunEvents {
 public:
  // `checker` may be null (no checks).
  RunRecorder(MinerStats& stats, WaveWatch& waves, PoolReachability& reachability, ResultChecker* checker)
      : stats_(stats), waves_(waves), reachability_(reachability), checker_(checker) {}

  void wave_launched(Clock::Instant at) override;
  // An aborted wave counts no chains, as in the hashrate.
  void wave_ended(const CountedWave& wave, const Hash32& share_target, Clock::Instant launched,
                  Clock::Instant ended) override;
  void result_found(const MiningJob& job, std::uint64_t nonce, const Hash32& hash, ResultKind kind) override;
  void share_sent(const SubmitOutcome& outcome, const Hash32& share_target) override;
  // A block already accepted was not sent: it counts nowhere.
  void block_sent(const BlockOutcome& outcome, const Hash32& share_target) override;
  // Lost, as a result without an answer is.
  void result_given_up(ResultKind kind) override;
  void results_waiting(std::uint64_t shares, std::uint64_t blocks) override;
  void temperature_read(std::optional<std::uint32_t> celsius) override;
  void thermal_paused(bool paused) override;
  void fee_time(double seconds) override;
  // The reachability's state after it reaches the figures.
  void pool_request(bool answered) override;

 private:
  MinerStats& stats_;
  WaveWatch& waves_;
  PoolReachability& reachability_;
  ResultChecker* const checker_;
};

}  // namespace miner
