// The grind loop: waves of one job until a tip change, a fee-slice cut or a block ends it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "mining/job.h"
#include "mining/ports.h"
#include "mining/run_config.h"
#include "net/tip_signal.h"
#include "util/clock.h"
#include "util/console.h"
#include "util/process.h"

namespace miner {

struct ResponsiveHost;

// Everything the loops use; owned by the caller, alive for the whole run.
struct MiningContext {
  const RunConfig& config;
  Clock& clock;
  Console& console;
  CommandRunner& commands;  // nvidia-smi
  GrindDevice& device;
  WorkSource& work;
  ResultSink& results;
  std::atomic<std::uint64_t>& tip_cell;       // written by the long-poll thread
  std::atomic<std::uint64_t>& hashrate_cell;  // read by the heartbeat thread
  // With config.responsive: the signal over tip_cell that the long-poll publishes through, told
  // the height of each job the loop starts mining. May be null (no abort on a pushed tip).
  TipSignal* tip_signal = nullptr;
  // Set in --responsive mode: the poll, the temperature and the submissions run on threads of
  // their own, and the loops only talk to them.
  ResponsiveHost* responsive = nullptr;
};

// State of the grind loop that outlives each job.
struct GrindState {
  std::uint64_t nonce_cursor = 0;
  std::uint64_t hashes_since_report = 0;
  Clock::Instant last_report{};
  Clock::Duration paused{};  // thermal pauses since the job loop last took it
};

enum class JobEnd { Abandoned, Block, ThermalCutoff };

JobEnd grind_job(MiningContext& ctx, GrindState& state, const MiningJob& job);
// The same, for a job the caller shares: in --responsive mode its queued results hold on to it.
JobEnd grind_job(MiningContext& ctx, GrindState& state, std::shared_ptr<const MiningJob> job);

}  // namespace miner
