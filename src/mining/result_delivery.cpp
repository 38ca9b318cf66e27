/*
 * Submits one share or block through the sink on the calling thread, then passes the outcome to
 * the run's events.
 */
#include "mining/result_delivery.h"

namespace miner {

void deliver_share(ResultSink& sink, RunEvents& events, const MiningJob& job, std::uint64_t nonce, const Hash32& hash,
                   const ShareCount& accepted) {
  const SubmitOutcome outcome = sink.submit_share(job, nonce, hash);
  events.share_sent(outcome, job.share_target);
  // Without an answer there is no status to count, so only the events learn of it.
  if (outcome.answered() && accepted) accepted->answered(outcome.status);
}

void deliver_block(ResultSink& sink, RunEvents& events, const MiningJob& job, std::uint64_t nonce, const Hash32& hash) {
  events.block_sent(sink.submit_block(job, nonce, hash), job.share_target);
}

}  // namespace miner
