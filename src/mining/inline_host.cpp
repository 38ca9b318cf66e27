/*
 * Does the work between waves on the grinding thread itself, so a slow poll, reading or submission
 * delays the next wave. Both temperature methods share one switch, which the first timed-out
 * reading sets for good; from then on they take the watch's readings. The poll timer starts anew
 * with each job.
 */
#include "mining/inline_host.h"

#include <chrono>
#include <utility>

#include "mining/result_delivery.h"

namespace miner {

WaveLimits InlineHost::begin_job(const MiningJob&) {
  last_poll_ = clock_.now();
  return {};
}

std::optional<std::uint32_t> InlineHost::line_temperature() {
  if (reading_off_thread_) return watch_.latest_celsius();
  return read_here().celsius;
}

std::optional<std::uint32_t> InlineHost::guard_temperature() {
  if (config_.temp_max == 0) return std::nullopt;  // no limit: the tool is not run for the guard
  if (reading_off_thread_) return guard_.decide_on(watch_.latest());
  TemperatureReading reading = read_here();
  return guard_.decide_on(TimedReading{std::move(reading), clock_.now()});
}

TemperatureReading InlineHost::read_here() {
  TemperatureReading reading = thermometer_.read();
  if (reading.timed_out) {
    // Never set back, so the reads are started once: later calls take the watch's branch and don't
    // come here.
    reading_off_thread_ = true;
    reads_.start();
  }
  return reading;
}

std::optional<std::uint64_t> InlineHost::polled_tip(const MiningJob& job) {
  const Clock::Instant now = clock_.now();
  // A negative difference would turn into a huge unsigned number below and poll at once.
  if (now < last_poll_) return std::nullopt;
  const auto since_poll = std::chrono::duration_cast<std::chrono::seconds>(now - last_poll_).count();
  if (static_cast<std::uint64_t>(since_poll) < config_.poll_interval) return std::nullopt;

  // Set before the poll, so a failed one also waits a full interval before the next try.
  last_poll_ = now;
  auto polled = work_.poll(job.payout_address_text, job.height);  // the job's height: checked, no copy kept
  if (!polled) {
    console_.err("poll error (still grinding): " + polled.error().one_line());
    return std::nullopt;
  }
  if (!*polled) return std::nullopt;
  return (*polled)->height;
}

void InlineHost::submit_share(const std::shared_ptr<const MiningJob>& job, std::uint64_t nonce, const Hash32& hash,
                              const ShareCount& accepted) {
  deliver_share(sink_, events_, *job, nonce, hash, accepted);
}

void InlineHost::submit_block(const std::shared_ptr<const MiningJob>& job, std::uint64_t nonce, const Hash32& hash) {
  deliver_block(sink_, events_, *job, nonce, hash);
}

}  // namespace miner
