// The grind loop: waves of one job until a tip change, a fee-slice cut, a block or a stop ends it.
#pragma once

#include <cstdint>
#include <memory>

#include "mining/job.h"
#include "mining/mining_context.h"
#include "util/clock.h"

namespace miner {

// State of the grind loop that outlives each job.
struct GrindState {
  std::uint64_t nonce_cursor = 0;
  std::uint64_t hashes_since_report = 0;
  Clock::Instant last_report{};
  Clock::Duration paused{};  // thermal pauses since the job loop last took it
};

enum class JobEnd { Abandoned, Block, ThermalCutoff, Stopped };

// `job` is shared: results the host queues hold on to it.
JobEnd grind_job(MiningContext& ctx, GrindState& state, std::shared_ptr<const MiningJob> job);

}  // namespace miner
