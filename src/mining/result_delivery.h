// Sending one result once through a sink with its outcome told to the run's events, answered or
// not: the default mode's path of shares and blocks, on the grinding thread (--responsive sends
// through mining/submission_queue.h instead).
#pragma once

#include <cstdint>

#include "mining/job.h"
#include "mining/job_shares.h"
#include "mining/ports.h"
#include "mining/run_events.h"

namespace miner {

// `accepted`, when given, counts the pool's answer to the share.
void deliver_share(ResultSink& sink, RunEvents& events, const MiningJob& job, std::uint64_t nonce, const Hash32& hash,
                   const ShareCount& accepted);
void deliver_block(ResultSink& sink, RunEvents& events, const MiningJob& job, std::uint64_t nonce, const Hash32& hash);

}  // namespace miner
