// The answers to the shares of one job: counted where the answer arrives (the grinding thread by
// default, the submission thread with --responsive), read by the grind loop after each wave.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace miner {

struct JobShares {
  std::atomic<std::uint64_t> accepted{0};
  // Shares answered with a status outside 200-299 since the last accepted one, and the last such
  // status.
  std::atomic<std::uint32_t> refused_in_row{0};
  std::atomic<long> last_refusal{0};

  // Counts the pool's answer `status` to one share.
  void answered(long status);
};

// Shared by the job's grinding and its queued shares.
using ShareCount = std::shared_ptr<JobShares>;

}  // namespace miner
