// The answers to the shares of one job: counted where the answer arrives (the grinding thread by
// default, the submission thread with --responsive), read by the grind loop after each wave.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace miner {

// Shares of one job refused in a row after which the job's work is taken for forgotten by the
// pool (a restart, a template changed at the same height) and fresh work is fetched.
inline constexpr std::uint32_t kRefusalsBeforeFreshWork = 3;

struct JobShares {
  std::atomic<std::uint64_t> accepted{0};
  // Shares answered with a status outside 200-299 since the last accepted one, and the last such
  // status.
  std::atomic<std::uint32_t> refused_in_row{0};
  std::atomic<long> last_refusal{0};
  // Set once kRefusalsBeforeFreshWork shares were refused in a row, and kept (an accepted share
  // answered just after must not hide it from the grind loop, which looks only after each wave):
  // that run's status last refused.
  std::atomic<long> forgotten_status{0};

  // Counts the pool's answer `status` to one share.
  void answered(long status);
  // The last status of the run of refusals that made the job's work forgotten, or 0.
  long forgotten() const { return forgotten_status.load(); }
};

// Shared by the job's grinding and its queued shares.
using ShareCount = std::shared_ptr<JobShares>;

}  // namespace miner
