#include "mining/grind.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <variant>
#include <vector>

#include "core/hex.h"
#include "core/pow.h"
#include "mining/fee.h"
#include "mining/hashrate.h"
#include "mining/job_shares.h"
#include "mining/thermal.h"
#include "mining/thermal_pause.h"
#include "net/http.h"
#include "util/printable.h"

namespace miner {
namespace {

using std::chrono::duration;
using std::chrono::duration_cast;

constexpr auto kFailedWavePause = std::chrono::seconds(2);

// Elapsed time from `since` to `now` in seconds, or a negative value when the clock went back.
double seconds_between(Clock::Instant since, Clock::Instant now) { return duration<double>(now - since).count(); }

void report_hashrate(MiningContext& ctx, GrindState& state, std::uint64_t job_shares) {
  const Clock::Instant now = ctx.clock.now();
  if (now < state.last_report) return;
  if (duration_cast<std::chrono::seconds>(now - state.last_report) < kHashrateReportPeriod) return;
  const std::uint64_t rate = hashrate_per_second(state.hashes_since_report, seconds_between(state.last_report, now));
  ctx.hashrate_cell.store(rate, std::memory_order_relaxed);
  const auto temperature = ctx.host.line_temperature();
  ctx.console.out("hashrate: " + std::to_string(rate) + " H/s worker=" + printable(ctx.config.worker) + " gpu_temp=" +
                  (temperature ? std::to_string(*temperature) : "?") + "C shares=" + std::to_string(job_shares));
  state.last_report = ctx.clock.now();
  state.hashes_since_report = 0;
}

enum class TipCheck { Continue, Abandon };

// Whether the fee slice of a fee job is over at `now`: after the first wave ending past 4 s, or,
// with waves cut at the slice's deadline, at the deadline itself (where the device stops the wave).
bool fee_slice_over(const MiningJob& job, Clock::Instant now, const WaveLimits& limits) {
  if (!job.fee_job || now < job.prepared_at) return false;
  if (limits.deadline) return now >= saturating_add(job.prepared_at, kFeeSlice);
  return seconds_between(job.prepared_at, now) > kFeeSliceSeconds;
}

TipCheck check_tip(MiningContext& ctx, const MiningJob& job, const WaveLimits& limits) {
  const std::uint64_t pushed = ctx.tip.tip();
  if (job.height < pushed) {
    ctx.console.out("tip moved " + std::to_string(job.height) + " -> " + std::to_string(pushed) +
                    " (push), abandoning stale work");
    return TipCheck::Abandon;
  }
  if (fee_slice_over(job, ctx.clock.now(), limits)) return TipCheck::Abandon;
  const auto polled = ctx.host.polled_tip(job);
  if (!polled) return TipCheck::Continue;
  ctx.console.out("tip moved " + std::to_string(job.height) + " -> " + std::to_string(*polled) +
                  ", abandoning stale work");
  return TipCheck::Abandon;
}

// The results of a wave: every one it kept, in nonce order, or its one result.
std::vector<NonceFound> wave_results(const CountedWave& wave) {
  if (!wave.kept.empty()) return wave.kept;
  if (const auto* found = std::get_if<NonceFound>(&wave.result)) return {*found};
  return {};
}

// Hands the wave's results to the host, blocks first, each kind in nonce order (shares in pool
// mode only); true when one was a block, which ends the job.
bool hand_on(MiningContext& ctx, const std::shared_ptr<const MiningJob>& shared, const CountedWave& wave,
             const ShareCount& job_shares) {
  const MiningJob& job = *shared;
  const std::vector<NonceFound> results = wave_results(wave);
  bool block = false;
  for (const NonceFound& r : results) {
    if (!meets_target(r.hash, job.block_target)) continue;
    ctx.host.submit_block(shared, r.nonce, r.hash);
    ctx.events.result_found(job, r.nonce, r.hash, ResultKind::Block);
    block = true;
  }
  if (!ctx.config.pool_mode()) return block;
  for (const NonceFound& r : results) {
    if (meets_target(r.hash, job.block_target)) continue;
    ctx.host.submit_share(shared, r.nonce, r.hash, job_shares);
    ctx.events.result_found(job, r.nonce, r.hash, ResultKind::Share);
  }
  return block;
}

// Whether the pool refused so many of the job's shares in a row that its work is stale to the
// pool; says so when it is.
bool refusals_end_job(MiningContext& ctx, const JobShares& shares) {
  const long status = shares.forgotten();
  if (status == 0) return false;
  const std::uint32_t in_row = std::max(shares.refused_in_row.load(), kRefusalsBeforeFreshWork);
  ctx.console.err("shares refused: " + std::to_string(in_row) + " in a row (last status " +
                  status_text(shares.refused_in_row.load() > 0 ? shares.last_refusal.load() : status) +
                  "); fetching fresh work");
  return true;
}

// Ends the host's part of a job when its grinding ends, however it ends.
class HostedJob {
 public:
  HostedJob(MiningHost& host, const MiningJob& job) : host_(host), limits_(host.begin_job(job)) {}
  ~HostedJob() { host_.end_job(); }
  HostedJob(const HostedJob&) = delete;
  HostedJob& operator=(const HostedJob&) = delete;
  const WaveLimits& limits() const { return limits_; }

 private:
  MiningHost& host_;
  const WaveLimits limits_;
};

}  // namespace

JobEnd grind_job(MiningContext& ctx, GrindState& state, std::shared_ptr<const MiningJob> shared) {
  const MiningJob& job = *shared;
  ctx.console.out("new work: height=" + std::to_string(job.height) + " block_target=" + encode_hex(job.block_target) +
                  " share_target=" + encode_hex(job.share_target) + " mining_input=" + encode_hex(job.mining_input));
  const ShareCount job_shares = std::make_shared<JobShares>();
  const RunConfig& config = ctx.config;
  const HostedJob hosted(ctx.host, job);
  const WaveLimits& limits = hosted.limits();

  for (;;) {
    if (ctx.stopping()) return JobEnd::Stopped;
    if (config.temp_resume > 0) {
      if (const auto paused = pause_while_hot(ctx)) {
        // Cooled down: the hashrate window restarts, and the next job starts from fresh work.
        state.paused += *paused;
        state.last_report = ctx.clock.now();
        state.hashes_since_report = 0;
        return JobEnd::Abandoned;
      }
    } else if (thermal_cutoff_for(ctx.console, ctx.host.guard_temperature(), config.temp_max)) {
      return JobEnd::ThermalCutoff;
    }

    const Clock::Instant launched = ctx.clock.now();
    ctx.events.wave_launched(launched);
    const CountedWave wave = ctx.device.grind_counted(job.mining_input, job.share_target, state.nonce_cursor, POW_ITERS,
                                                      config.wave, config.tpb, limits);
    ctx.events.wave_ended(wave, job.share_target, launched, ctx.clock.now());
    if (const auto* failed = std::get_if<DeviceFailed>(&wave.result)) {
      // The same nonces are ground again by the next wave.
      ctx.console.err("grind_wave error: gpu_grind CUDA error (rc=" + std::to_string(failed->rc) + ")");
      ctx.pause(kFailedWavePause);
    } else if (std::holds_alternative<WaveAborted>(wave.result)) {
      // Its nonces are passed over, not ground again, and not counted: a stopped chain is no hash.
      state.nonce_cursor += config.wave;
      if (ctx.stopping()) return JobEnd::Stopped;
      if (refusals_end_job(ctx, *job_shares)) return JobEnd::Abandoned;
      if (check_tip(ctx, job, limits) == TipCheck::Abandon) return JobEnd::Abandoned;
      ctx.host.rearm(job);  // raised for no cause of this job's (a tip it already mines)
      continue;
    } else {
      // The hashrate counts the chains ground; the cursor passes the whole wave, skipped nonces too.
      state.hashes_since_report += wave.ground;
      state.nonce_cursor += config.wave;
      report_hashrate(ctx, state, job_shares->accepted.load(std::memory_order_relaxed));
      if (hand_on(ctx, shared, wave, job_shares)) return JobEnd::Block;
    }
    if (refusals_end_job(ctx, *job_shares)) return JobEnd::Abandoned;
    if (check_tip(ctx, job, limits) == TipCheck::Abandon) return JobEnd::Abandoned;
  }
}

}  // namespace miner
