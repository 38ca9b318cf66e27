/*
 * Joins the parts of responsive mode: ResponsiveHost prepares them for each job and passes results
 * on, and ResponsiveThreads runs polling and submission beside the grinding. Work for the next job
 * comes from a push or a poll, while found nonces go into a queue that a separate thread sends.
 */
#include "mining/responsive.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <system_error>

#include "mining/fee.h"

namespace miner {
namespace {

// The longest a thread sleeps before it looks at the stop flag again.
constexpr Clock::Duration kStopCheck = std::chrono::milliseconds(50);

}  // namespace

std::optional<Result<HandedWork>> ResponsiveHost::handed_work(std::string_view address, const StopSignal* stop) {
  // A push goes first, and its outcome counts even when it is an error. Polled work left behind is
  // dropped by the next begin_job().
  if (auto pushed = push.take(address, stop)) return pushed;
  // The poll computes no mining input, so that field is left empty.
  if (auto polled = poll.take_handed_work(address)) return Result<HandedWork>(HandedWork{std::move(*polled), {}});
  return std::nullopt;
}

WaveLimits ResponsiveHost::begin_job(const MiningJob& job) {
  WaveLimits limits;
  limits.abortable = true;
  limits.max_results = kMaxWaveResults;  // every qualifying nonce of a wave is sent
  // Only a fee job has a time limit, counted from its preparation rather than from its first wave.
  if (job.fee_job) limits.deadline = saturating_add(job.prepared_at, kFeeSlice);
  arm(job);
  submissions.job_started(job.height);
  poll.begin_job(job.height, job.payout_address_text);  // after the abort is armed: a polled tip then stops the wave
  push.begin_job(job.height);
  return limits;
}

// Lowers the abort flag for the same job without restarting its poll timer or dropping fetched
// work.
void ResponsiveHost::rearm(const MiningJob& job) { arm(job); }

void ResponsiveHost::end_job() { poll.end_job(); }

void ResponsiveHost::submit_share(const std::shared_ptr<const MiningJob>& job, std::uint64_t nonce, const Hash32& hash,
                                  const ShareCount& accepted) {
  submissions.push_share(*job, nonce, hash, accepted);
}

void ResponsiveHost::submit_block(const std::shared_ptr<const MiningJob>& job, std::uint64_t nonce,
                                  const Hash32& hash) {
  submissions.push_block(*job, nonce, hash);
}

void ResponsiveHost::arm(const MiningJob& job) {
  // Cleared before the height is set, so an abort raised in response to the new height isn't wiped
  // out.
  device_.clear_abort();
  tip_.mining(job.height);
}

// The threads hold references to the host and the sink, so both must outlive this object.
ResponsiveThreads::ResponsiveThreads(ResponsiveHost& host, ResultSink& sink, Clock& clock, Console& console,
                                     std::uint32_t temp_max)
    : host_(host), clock_(clock), temperature_(host.temperature, clock, temperature_period(temp_max), console) {
  temperature_.start();
  try {
    threads_.emplace_back([this] {
      while (!stopping_.load()) clock_.sleep(std::min(host_.poll.step(), kStopCheck));
    });
    threads_.emplace_back([this, &sink] {
      while (host_.submissions.send_next(sink)) {
      }
    });
  } catch (const std::system_error& e) {
    console.err(std::string("failed to spawn thread: ") + e.what());
    // An exception leaving here would skip the destructor's joins, and destroying a poll thread
    // that is still joinable ends the process anyway.
    std::abort();
  }
}

ResponsiveThreads::~ResponsiveThreads() {
  // Both signals come before the joins: the flag ends the poll loop, and stop() is what lets the
  // submission loop finish.
  stopping_.store(true);
  host_.submissions.stop();
  for (std::thread& t : threads_) t.join();
}

}  // namespace miner
