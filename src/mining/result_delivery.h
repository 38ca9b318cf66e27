// Sending one result through a sink with its outcome told to the run's events: the one path of
// shares and blocks, on the grinding thread by default and on the submission thread with
// --responsive.
#pragma once

#include <cstdint>

#include "mining/job.h"
#include "mining/ports.h"
#include "mining/run_events.h"
#include "mining/submission_queue.h"

namespace miner {

// `accepted`, when given, counts the pool's answer to the share.
void deliver_share(ResultSink& sink, RunEvents& events, const MiningJob& job, std::uint64_t nonce, const Hash32& hash,
                   const ShareCount& accepted);
void deliver_block(ResultSink& sink, RunEvents& events, const MiningJob& job, std::uint64_t nonce, const Hash32& hash);

}  // namespace miner
