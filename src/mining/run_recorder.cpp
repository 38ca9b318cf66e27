/*
 * Translates the run's events into calls on the figures, the wave watch, the pool's reachability
 * and the optional checker. It keeps no state and takes no lock of its own, so one event may reach
 * its receivers at slightly different moments. A result that ends without an answer goes both to
 * the figures and to the reachability as lost.
 */
#include "mining/run_recorder.h"

#include <chrono>
#include <variant>

namespace miner {

void RunRecorder::wave_launched(Clock::Instant at) { waves_.launched(at); }

void RunRecorder::wave_ended(const CountedWave& wave, const Hash32& share_target, Clock::Instant launched,
                             Clock::Instant ended) {
  waves_.returned(ended);
  // A wave that kept nothing has no surplus or dropped results to book.
  if (!wave.kept.empty()) stats_.results_kept(wave.kept.size(), wave.qualifying);
  const double took = std::chrono::duration<double>(ended - launched).count();
  // Keeps a negative span out of the busy time, which is a running sum.
  const double seconds = took > 0 ? took : 0;
  if (std::holds_alternative<DeviceFailed>(wave.result))
    stats_.wave_failed(seconds);
  else
    stats_.wave_done(std::holds_alternative<WaveAborted>(wave.result) ? 0 : wave.ground, seconds, share_target);
}

void RunRecorder::result_found(const MiningJob& job, std::uint64_t nonce, const Hash32& hash, ResultKind kind) {
  stats_.result_found(kind == ResultKind::Block ? MinerStats::Kind::Block : MinerStats::Kind::Share);
  if (checker_ != nullptr) checker_->check(job.mining_input, nonce, hash);
}

void RunRecorder::result_given_up(ResultKind kind) {
  stats_.result_given_up(kind == ResultKind::Block ? MinerStats::Kind::Block : MinerStats::Kind::Share);
  reachability_.result_lost();
}

void RunRecorder::results_waiting(std::uint64_t shares, std::uint64_t blocks) {
  stats_.results_waiting(shares, blocks);
}

void RunRecorder::share_sent(const SubmitOutcome& outcome, const Hash32& share_target) {
  // Counted as sent before the outcome is looked at, so an unanswered share is both sent and
  // failed.
  stats_.result_sent(MinerStats::Kind::Share);
  if (outcome.answered()) {
    stats_.share_answered(outcome.status, share_target);
    return;
  }
  stats_.share_unanswered();
  reachability_.result_lost();
}

void RunRecorder::block_sent(const BlockOutcome& outcome, const Hash32& share_target) {
  if (outcome.kind != BlockOutcome::Kind::AlreadyAccepted) stats_.result_sent(MinerStats::Kind::Block);
  switch (outcome.kind) {
    case BlockOutcome::Kind::AlreadyAccepted:
      return;
    case BlockOutcome::Kind::Accepted:
      stats_.block_ended(MinerStats::BlockEnd::Accepted, share_target);
      return;
    case BlockOutcome::Kind::Refused:
      stats_.block_ended(MinerStats::BlockEnd::Refused, share_target);
      return;
    case BlockOutcome::Kind::NoAnswer:
      stats_.block_ended(MinerStats::BlockEnd::Failed, share_target);
      reachability_.result_lost();
      return;
  }
}

void RunRecorder::temperature_read(std::optional<std::uint32_t> celsius) { stats_.temperature_read(celsius); }

void RunRecorder::thermal_paused(bool paused) { stats_.thermal_paused(paused); }

void RunRecorder::fee_time(double seconds) { stats_.fee_seconds_added(seconds); }

// The exchange is recorded first, and the state it returns, not this single answer, goes to the
// figures.
void RunRecorder::pool_request(bool answered) { stats_.pool_reachable(reachability_.exchange(answered)); }

}  // namespace miner
