/*
 * Each wrapper forwards a call to its inner object, hands the result back as it came and records
 * what the call showed. The HTTP wrapper reports every request to PoolReachability, which turns
 * them into outages and running totals. StatsResultSink reads those totals before and after a
 * block to learn how it ended, so its inner sink has to send through clients that report to the
 * same PoolReachability. Device, temperature and fee figures go straight to MinerStats.
 */
#include "mining/stats_recorders.h"

#include <chrono>
#include <ctime>

#include "mining/thermal.h"

namespace miner {
namespace {

// A clock that steps back gives 0, which also keeps the cast to an unsigned count in exchange()
// defined.
double seconds_between(Clock::Instant since, Clock::Instant now) {
  const double s = std::chrono::duration<double>(now - since).count();
  return s > 0 ? s : 0;
}

}  // namespace

// The fraction of a second is cut off: 1'999'999'999 gives 1970-01-01T00:00:01Z. The 20 characters
// and their terminator fit the buffer.
std::string utc_time_text(std::int64_t wall_nanos) {
  const std::time_t secs = static_cast<std::time_t>(wall_nanos / 1'000'000'000);
  std::tm parts{};
  gmtime_r(&secs, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

std::uint64_t PoolReachability::answered() const {
  const std::lock_guard lock(mutex_);
  return answered_;
}

std::uint64_t PoolReachability::requests() const {
  const std::lock_guard lock(mutex_);
  return requests_;
}

// Only a change of state prints. For answered, unanswered, unanswered, answered, the lines come at
// the second and fourth call, with requests_ at 4 and answered_ at 2. The lock is held while
// printing, so the lines of two threads come out in the order of the changes.
void PoolReachability::exchange(bool answered) {
  const std::lock_guard lock(mutex_);
  ++requests_;
  if (answered) ++answered_;
  // Further failures leave down_since_ alone, so the outage is measured from its first unanswered
  // request.
  if (!answered && !down_) {
    down_ = true;
    down_since_ = clock_.now();
    lost_ = 0;
    if (lines_)
      console_.out("pool unreachable since " + utc_time_text(clock_.wall_nanos()) + ": results are being lost");
  } else if (answered && down_) {
    down_ = false;
    const auto secs = static_cast<std::uint64_t>(seconds_between(down_since_, clock_.now()));
    if (lines_)
      console_.out("pool reachable again after " + std::to_string(secs) + "s, " + std::to_string(lost_) +
                   " results lost");
  }
}

// The request's own exchange(false) comes before this call, so the result whose sending began the
// outage is counted too.
void PoolReachability::result_lost() {
  const std::lock_guard lock(mutex_);
  if (down_) ++lost_;
}

Result<HttpResponse> ReachabilityClient::get(const std::string& url) {
  auto response = inner_.get(url);
  // Having a response is what counts; its status is not looked at, so a 503 handed back as a
  // response means reachable.
  reach_.exchange(static_cast<bool>(response));
  return response;
}

Result<HttpResponse> ReachabilityClient::post_json(const std::string& url, const std::string& body) {
  auto response = inner_.post_json(url, body);
  reach_.exchange(static_cast<bool>(response));
  return response;
}

WaveResult StatsDevice::grind(const Hash32& mining_input, const Hash32& target, std::uint64_t start_nonce,
                              std::uint32_t iters, std::uint32_t count, std::int32_t threads_per_block) {
  const Clock::Instant started = clock_.now();
  WaveResult result = inner_.grind(mining_input, target, start_nonce, iters, count, threads_per_block);
  const double seconds = seconds_between(started, clock_.now());
  if (std::holds_alternative<DeviceFailed>(result))
    stats_.wave_failed(seconds);
  else
    stats_.wave_done(count, seconds, target);
  return result;
}

CountedWave StatsDevice::grind_counted(const Hash32& mining_input, const Hash32& target, std::uint64_t start_nonce,
                                       std::uint32_t iters, std::uint32_t count, std::int32_t threads_per_block,
                                       const WaveLimits& limits) {
  const Clock::Instant started = clock_.now();
  CountedWave wave = inner_.grind_counted(mining_input, target, start_nonce, iters, count, threads_per_block, limits);
  const double seconds = seconds_between(started, clock_.now());
  // A failed or aborted wave still adds its time. A wave that ground 3000 of a count of 4096 is
  // credited with 3000, an aborted one with 0.
  if (std::holds_alternative<DeviceFailed>(wave.result))
    stats_.wave_failed(seconds);
  else
    stats_.wave_done(std::holds_alternative<WaveAborted>(wave.result) ? 0 : wave.ground, seconds, target);
  return wave;
}

SubmitOutcome StatsResultSink::submit_share(const MiningJob& job, std::uint64_t nonce, const Hash32& hash) {
  SubmitOutcome outcome = inner_.submit_share(job, nonce, hash);
  if (outcome.answered()) {
    stats_.share_answered(outcome.status);
  } else {
    stats_.share_unanswered();
    reach_.result_lost();
  }
  return outcome;
}

// The inner call returns nothing, so the end is inferred from three readings taken before it. They
// describe this block as long as no other request passes through the same PoolReachability
// meanwhile.
void StatsResultSink::submit_block(const MiningJob& job, std::uint64_t nonce, const Hash32& hash) {
  const std::size_t accepted_before = accepted_blocks_();
  const std::uint64_t requests_before = reach_.requests();
  const std::uint64_t answered_before = reach_.answered();
  inner_.submit_block(job, nonce, hash);
  if (reach_.requests() == requests_before) return;  // a block already accepted: nothing was sent
  stats_.block_found();
  // Tested first, because an accepted block raises the answered total as well. With accepted
  // blocks unchanged and answered going from 5 to 6, the block was refused.
  if (accepted_blocks_() > accepted_before) {
    stats_.block_ended(MinerStats::BlockEnd::Accepted);
  } else if (reach_.answered() > answered_before) {
    stats_.block_ended(MinerStats::BlockEnd::Refused);
  } else {
    stats_.block_ended(MinerStats::BlockEnd::Failed);
    reach_.result_lost();
  }
}

Result<CommandOutput> StatsCommandRunner::run(const std::string& program, const std::vector<std::string>& args) {
  auto result = inner_.run(program, args);
  if (!args.empty() && args.front() == "--query-gpu=temperature.gpu") {
    std::optional<std::uint32_t> celsius;
    // A query that failed to run, did not exit or exited non-zero leaves this empty, and the empty
    // reading is still recorded.
    if (result && result->exited && result->exit_code == 0) celsius = parse_temperature(result->out);
    stats_.temperature_read(celsius);
  }
  return result;
}

// Each fetch charges the time since the previous one to the address fetched then. Fee fetches at
// 100 s and 130 s and another address at 160 s add 30 s twice. The instant is taken before the
// inner fetch, so the time a fetch takes belongs to the address it asks for.
Result<FetchedWork> StatsWorkSource::fetch(std::string_view address_text) {
  const Clock::Instant now = clock_.now();
  if (on_fee_) stats_.fee_seconds_added(seconds_between(since_, now));
  on_fee_ = fee_address_ && address_text == *fee_address_;
  since_ = now;
  return inner_.fetch(address_text);
}

}  // namespace miner
