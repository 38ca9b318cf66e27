#include "mining/grind.h"

#include <chrono>
#include <string>
#include <variant>

#include "core/hex.h"
#include "core/pow.h"
#include "mining/fee.h"
#include "mining/hashrate.h"
#include "mining/responsive.h"
#include "mining/thermal.h"
#include "mining/thermal_pause.h"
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
  const auto temperature =
      ctx.responsive ? ctx.responsive->temperature.latest() : query_gpu_temperature(ctx.commands, ctx.config.gpu_index);
  ctx.console.out("hashrate: " + std::to_string(rate) + " H/s worker=" + printable(ctx.config.worker) + " gpu_temp=" +
                  (temperature ? std::to_string(*temperature) : "?") + "C shares=" + std::to_string(job_shares));
  state.last_report = ctx.clock.now();
  state.hashes_since_report = 0;
}

enum class TipCheck { Continue, Abandon };

// Whether the fee slice of a fee job is over at `now`: after the first wave ending past 4 s, or,
// with abortable waves, at the 4 s deadline itself (where the device stops the wave).
bool fee_slice_over(const MiningJob& job, Clock::Instant now, bool at_deadline) {
  if (!job.fee_job || now < job.prepared_at) return false;
  if (at_deadline) return now >= saturating_add(job.prepared_at, kFeeSlice);
  return seconds_between(job.prepared_at, now) > kFeeSliceSeconds;
}

TipCheck check_tip(MiningContext& ctx, const MiningJob& job, Clock::Instant& last_poll) {
  const std::uint64_t pushed = ctx.tip_cell.load(std::memory_order_relaxed);
  if (job.height < pushed) {
    ctx.console.out("tip moved " + std::to_string(job.height) + " -> " + std::to_string(pushed) +
                    " (push), abandoning stale work");
    return TipCheck::Abandon;
  }
  const Clock::Instant now = ctx.clock.now();
  if (fee_slice_over(job, now, ctx.config.responsive)) return TipCheck::Abandon;
  if (ctx.responsive) {
    const auto polled = ctx.responsive->poll.new_height();
    if (!polled) return TipCheck::Continue;
    ctx.console.out("tip moved " + std::to_string(job.height) + " -> " + std::to_string(*polled) +
                    ", abandoning stale work");
    return TipCheck::Abandon;
  }
  if (now < last_poll) return TipCheck::Continue;
  const auto since_poll = duration_cast<std::chrono::seconds>(now - last_poll).count();
  if (static_cast<std::uint64_t>(since_poll) < ctx.config.poll_interval) return TipCheck::Continue;

  last_poll = now;
  auto polled = ctx.work.fetch(job.payout_address_text);
  if (!polled) {
    ctx.console.err("poll error (still grinding): " + polled.error().one_line());
    return TipCheck::Continue;
  }
  if (polled->height == job.height) return TipCheck::Continue;
  ctx.console.out("tip moved " + std::to_string(job.height) + " -> " + std::to_string(polled->height) +
                  ", abandoning stale work");
  return TipCheck::Abandon;
}

// Clears the device's abort flag for `job`; the tip signal raises it again at once when a higher
// tip is already known.
void arm_abort(MiningContext& ctx, const MiningJob& job) {
  ctx.device.clear_abort();
  if (ctx.tip_signal != nullptr) ctx.tip_signal->mining(job.height);
}

// The limits of every wave of `job`: none by default; abortable with --responsive, and for a fee
// job the device raises the abort at the end of its slice.
WaveLimits wave_limits(const RunConfig& config, const MiningJob& job) {
  WaveLimits limits;
  if (!config.responsive) return limits;
  limits.abortable = true;
  if (job.fee_job) limits.deadline = saturating_add(job.prepared_at, kFeeSlice);
  return limits;
}

bool thermal_guard_stops(MiningContext& ctx) {
  const RunConfig& config = ctx.config;
  if (ctx.responsive) return thermal_cutoff_for(ctx.console, ctx.responsive->temperature.latest(), config.temp_max);
  return thermal_cutoff_reached(ctx.commands, ctx.console, config.gpu_index, config.temp_max);
}

// The job as its queued results hold it: the caller's, or a copy made once when it has none.
class SharedJob {
 public:
  SharedJob(const MiningJob& job, std::shared_ptr<const MiningJob> shared) : job_(job), shared_(std::move(shared)) {}
  const std::shared_ptr<const MiningJob>& get() {
    if (!shared_) shared_ = std::make_shared<const MiningJob>(job_);
    return shared_;
  }

 private:
  const MiningJob& job_;
  std::shared_ptr<const MiningJob> shared_;
};

// Ends the poll for a job when its grinding ends, however it ends.
class PolledJob {
 public:
  PolledJob(MiningContext& ctx, const MiningJob& job) : responsive_(ctx.responsive) {
    if (responsive_) responsive_->poll.begin_job(job.height, job.payout_address_text);
  }
  ~PolledJob() {
    if (responsive_) responsive_->poll.end_job();
  }
  PolledJob(const PolledJob&) = delete;
  PolledJob& operator=(const PolledJob&) = delete;

 private:
  ResponsiveHost* responsive_;
};

JobEnd grind(MiningContext& ctx, GrindState& state, const MiningJob& job, std::shared_ptr<const MiningJob> owner) {
  ctx.console.out("new work: height=" + std::to_string(job.height) + " block_target=" + encode_hex(job.block_target) +
                  " share_target=" + encode_hex(job.share_target) + " mining_input=" + encode_hex(job.mining_input));
  Clock::Instant last_poll = ctx.clock.now();
  const ShareCount job_shares = std::make_shared<std::atomic<std::uint64_t>>(0);
  const RunConfig& config = ctx.config;
  const WaveLimits limits = wave_limits(config, job);
  if (limits.abortable) arm_abort(ctx, job);
  SharedJob shared(job, std::move(owner));
  const PolledJob polled(ctx, job);  // after the abort is armed: a polled tip then stops the wave

  for (;;) {
    if (config.temp_resume > 0) {
      if (const auto paused = pause_while_hot(ctx)) {
        // Cooled down: the hashrate window restarts, and the next job starts from fresh work.
        state.paused += *paused;
        state.last_report = ctx.clock.now();
        state.hashes_since_report = 0;
        return JobEnd::Abandoned;
      }
    } else if (thermal_guard_stops(ctx)) {
      return JobEnd::ThermalCutoff;
    }

    const CountedWave wave = ctx.device.grind_counted(job.mining_input, job.share_target, state.nonce_cursor, POW_ITERS,
                                                      config.wave, config.tpb, limits);
    if (const auto* failed = std::get_if<DeviceFailed>(&wave.result)) {
      // The same nonces are ground again by the next wave.
      ctx.console.err("grind_wave error: gpu_grind CUDA error (rc=" + std::to_string(failed->rc) + ")");
      ctx.clock.sleep(kFailedWavePause);
    } else if (std::holds_alternative<WaveAborted>(wave.result)) {
      // Its nonces are passed over, not ground again, and not counted: a stopped chain is no hash.
      state.nonce_cursor += config.wave;
      if (check_tip(ctx, job, last_poll) == TipCheck::Abandon) return JobEnd::Abandoned;
      arm_abort(ctx, job);  // raised for no cause of this job's (a tip it already mines)
      continue;
    } else {
      // The hashrate counts the chains ground; the cursor passes the whole wave, skipped nonces too.
      state.hashes_since_report += wave.ground;
      state.nonce_cursor += config.wave;
      report_hashrate(ctx, state, job_shares->load(std::memory_order_relaxed));
      if (const auto* found = std::get_if<NonceFound>(&wave.result)) {
        if (meets_target(found->hash, job.block_target)) {
          if (ctx.responsive)
            ctx.responsive->submissions.push_block(shared.get(), found->nonce, found->hash);
          else
            ctx.results.submit_block(job, found->nonce, found->hash);
          return JobEnd::Block;
        }
        if (config.pool_mode()) {
          if (ctx.responsive)
            ctx.responsive->submissions.push_share(shared.get(), found->nonce, found->hash, job_shares);
          else if (ctx.results.submit_share(job, found->nonce, found->hash).accepted())
            job_shares->fetch_add(1, std::memory_order_relaxed);
        }
      }
    }
    if (check_tip(ctx, job, last_poll) == TipCheck::Abandon) return JobEnd::Abandoned;
  }
}

}  // namespace

JobEnd grind_job(MiningContext& ctx, GrindState& state, const MiningJob& job) {
  return grind(ctx, state, job, nullptr);
}

JobEnd grind_job(MiningContext& ctx, GrindState& state, std::shared_ptr<const MiningJob> job) {
  const MiningJob& held = *job;
  return grind(ctx, state, held, std::move(job));
}

}  // namespace miner
