// One unit of work for the grind loop, owned by the job cycle.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/batch.h"
#include "core/types.h"
#include "util/clock.h"

namespace miner {

struct MiningJob {
  std::uint64_t height = 0;
  Hash32 block_target{};
  Hash32 share_target{};
  Hash32 mining_input{};
  // Kept for submission, shared with the job's results that wait to be sent (never null).
  std::shared_ptr<const Batch> batch = std::make_shared<const Batch>();
  std::string payout_address_text;  // the address the work was fetched for (pool)
  bool fee_job = false;
  Clock::Instant prepared_at{};  // start of the cycle, before the fee decision and fetch
};

}  // namespace miner
