/*
 * Runs the miner's outer loop: each cycle picks whom the job mines for, gets its work, grinds it
 * and books the time spent. The nonce cursor and the fee book live in the loop object and carry
 * over from job to job, while each job itself is built anew. A cycle that returns no status leads
 * to the next one; a status ends the run.
 */
#include "mining/jobs.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "core/batch_hash.h"
#include "core/hex.h"
#include "core/pow.h"
#include "mining/stripe.h"
#include "mining/thermal.h"
#include "util/clock.h"

namespace miner {

JobLoop::JobLoop(MiningContext& ctx, std::uint64_t stripe_base, std::optional<std::string> fee_address_text)
    : ctx_(ctx), fee_address_text_(std::move(fee_address_text)) {
  // The cursor is set here once and not per job, so a new job doesn't go back to the start of the
  // stripe.
  grind_.nonce_cursor = stripe_base;
  grind_.last_report = ctx_.clock.now();
}

std::optional<int> JobLoop::run_cycle() {
  if (ctx_.stopping()) return 0;
  const Clock::Instant prepared_at = ctx_.clock.now();
  const bool fee_job = fee_book_.next_job_is_fee(fee_address_text_.has_value());
  if (fee_job) ctx_.console.out(fee_book_.fee_job_line());

  std::string address;
  // The dereference relies on next_job_is_fee answering false when told that there is no fee
  // address. In solo mode the address stays empty.
  if (fee_job)
    address = *fee_address_text_;
  else if (const auto* pool = std::get_if<PoolMode>(&ctx_.config.mode))
    address = pool->address_text;

  // The host may already have fetched the next job's work (its poll, or for a pushed tip).
  std::optional<Result<HandedWork>> handed = ctx_.host.handed_work(address, ctx_.stop);
  if (!handed && ctx_.stopping()) return 0;  // a wait for the host's fetch ended by the stop
  std::optional<Hash32> mining_input;
  Result<FetchedWork> fetched = [&]() -> Result<FetchedWork> {
    if (!handed) return ctx_.work.fetch(address);
    if (!*handed) return std::move(*handed).error();
    mining_input = (*handed)->mining_input;
    return std::move((*handed)->work);
  }();
  if (!fetched) {
    ctx_.console.err("fetch_work error: " + fetched.error().one_line() + " \u2014 retrying in " +
                     std::to_string(ctx_.config.poll_interval) + "s");
    // A failed fetch books no time, and the wait is cut short by a stop, which the next cycle then
    // turns into status 0.
    ctx_.pause(saturating_seconds(ctx_.config.poll_interval));
    return std::nullopt;
  }

  auto shared_job = std::make_shared<MiningJob>();
  MiningJob& job = *shared_job;
  job.height = fetched->height;
  job.block_target = fetched->block_target;
  job.share_target = fetched->share_target;
  job.batch = std::make_shared<const Batch>(std::move(fetched->batch));
  // The host's mining input is used when it came with the work; otherwise it is computed from the
  // batch, which has already been moved into the job.
  job.mining_input = mining_input ? *mining_input : batch_mining_input(*job.batch);
  job.payout_address_text = std::move(address);
  job.fee_job = fee_job;
  job.prepared_at = prepared_at;

  const JobEnd end = grind_job(ctx_, grind_, std::shared_ptr<const MiningJob>(std::move(shared_job)));
  if (end == JobEnd::ThermalCutoff) return kThermalCutoffStatus;
  // Both endings of the run return before the booking below, so the last job's time isn't booked.
  if (end == JobEnd::Stopped) return 0;

  // Time paused on heat mined for nobody: it is not booked.
  const Clock::Duration paused = std::exchange(grind_.paused, Clock::Duration::zero());
  // Counted from before the fetch, so fetching is booked too. A cycle of 60 s with 12 s of thermal
  // pauses books 48 s; the floor keeps a negative difference out of the book.
  const double seconds = std::max(0.0, std::chrono::duration<double>(ctx_.clock.now() - prepared_at - paused).count());
  fee_book_.book(seconds, fee_job);
  if (fee_job) ctx_.events.fee_time(seconds);
  return std::nullopt;
}

std::optional<std::string> fee_address_for(const RunConfig& config, std::string_view dev_address) {
  if (!config.pool_mode()) return std::nullopt;
  auto parsed = parse_address(dev_address);
  if (!parsed) return std::nullopt;
  return encode_hex(*parsed);
}

int run_jobs(MiningContext& ctx, PoolThreadStarter& threads, std::string_view dev_address, std::uint32_t pid) {
  const std::uint64_t stripe_base = compute_stripe_base(ctx.config.worker, ctx.clock.wall_nanos(), pid);
  ctx.console.out(nonce_partition_line(ctx.config.worker, stripe_base));
  if (ctx.config.pool_mode()) threads.start();
  std::optional<std::string> fee_address = fee_address_for(ctx.config, dev_address);
  JobLoop loop(ctx, stripe_base, fee_address);
  if (ctx.config.pool_mode()) ctx.console.out(fee_setup_line(fee_address ? &*fee_address : nullptr));
  for (;;) {
    if (auto status = loop.run_cycle()) return *status;
  }
}

}  // namespace miner
