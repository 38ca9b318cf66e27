// The job loop: one cycle per job — fee decision, fetch, mining input, grind, booking.
#pragma once

#include <optional>
#include <string>

#include "mining/fee.h"
#include "mining/grind.h"

namespace miner {

class JobLoop {
 public:
  // `fee_address_text` is absent in solo mode and when the fee address does not parse.
  JobLoop(MiningContext& ctx, std::uint64_t stripe_base, std::optional<std::string> fee_address_text);

  // Runs one cycle. Returns the exit status when the run must end: the thermal cutoff's, or 0 once
  // a stop was requested.
  std::optional<int> run_cycle();

  const FeeBook& fee_book() const { return fee_book_; }
  const GrindState& grind_state() const { return grind_; }

 private:
  MiningContext& ctx_;
  std::optional<std::string> fee_address_text_;
  FeeBook fee_book_;
  GrindState grind_;
};

// Starts the pool's heartbeat and long-poll threads on the run's two cells (pool mode only).
class PoolThreadStarter {
 public:
  virtual ~PoolThreadStarter() = default;
  virtual void start() = 0;
};

// The fee address of the run: the encoded `dev_address`, or nothing (solo, or unparsable).
std::optional<std::string> fee_address_for(const RunConfig& config, std::string_view dev_address);

// Sets up the run (nonce partition, pool threads, fee address) and runs cycles until one ends the
// run; returns its status.
int run_jobs(MiningContext& ctx, PoolThreadStarter& threads, std::string_view dev_address, std::uint32_t pid);

}  // namespace miner
