/*
 * Polls for new work while a job grinds and passes it between two threads. The poll thread calls
 * step() repeatedly; when a poll brings work, it is stored in handed_ and announced through tip_.
 * The job loop then collects it with take_handed_work(). A generation number ties each poll to the
 * job it was made for, and mutex_ guards what the threads share.
 */
#include "mining/poll_watch.h"

#include <algorithm>
#include <utility>

namespace miner {

PollWatch::PollWatch(WorkSource& work, Clock& clock, Console& console, std::uint64_t poll_interval, TipSignal& tip)
    : work_(work), clock_(clock), console_(console), interval_(saturating_seconds(poll_interval)), tip_(tip) {}

void PollWatch::begin_job(std::uint64_t height, std::string address) {
  const Clock::Instant now = clock_.now();
  std::lock_guard lock(mutex_);
  job_ = CurrentJob{height, std::move(address), now, ++generation_};
  handed_.reset();
}

void PollWatch::end_job() {
  std::lock_guard lock(mutex_);
  // handed_ is kept, so work found during the job can still be taken after it ends.
  job_.reset();
}

std::optional<std::uint64_t> PollWatch::new_height() const {
  std::lock_guard lock(mutex_);
  if (!job_ || !handed_) return std::nullopt;
  return handed_->height;
}

std::optional<FetchedWork> PollWatch::take_handed_work(std::string_view address) {
  std::lock_guard lock(mutex_);
  std::optional<FetchedWork> work = std::exchange(handed_, std::nullopt);
  if (!work || handed_address_ != address) return std::nullopt;
  return work;
}

Clock::Duration PollWatch::step() {
  std::uint64_t generation = 0;
  std::uint64_t height = 0;
  std::string address;
  {
    std::lock_guard lock(mutex_);
    if (!job_ || handed_) return kPollWatchTick;  // no job, or its successor is already here
    const Clock::Instant now = clock_.now();
    if (now < job_->last_poll) return kPollWatchTick;  // the clock went back: no poll this time
    const auto since = std::chrono::duration_cast<std::chrono::seconds>(now - job_->last_poll);
    // With a 5 s interval and 4.98 s gone, `since` truncates to 4 s and the wait is the 20 ms
    // left.
    if (since < interval_) return std::min<Clock::Duration>(kPollWatchTick, interval_ - (now - job_->last_poll));
    // Stamped before the request, so a failed poll also waits a full interval before the next.
    job_->last_poll = now;
    generation = job_->generation;
    height = job_->height;
    address = job_->address;
  }

  // The lock is released here, so a slow request doesn't hold up begin_job() or end_job() on the
  // grinding thread.
  auto polled = work_.poll(address, height);  // work at the job's height is checked, and no copy of it kept
  if (!polled) {
    console_.err("poll error (still grinding): " + polled.error().one_line());
    return Clock::Duration::zero();
  }
  if (!*polled) return Clock::Duration::zero();
  const std::uint64_t new_height = (*polled)->height;
  {
    std::lock_guard lock(mutex_);
    if (!job_ || job_->generation != generation) return Clock::Duration::zero();  // polled for a job now gone
    handed_ = std::move(**polled);
    handed_address_ = std::move(address);
  }
  // Announced only once the work is stored, so whoever reacts to the tip finds it.
  tip_.polled(new_height);
  return Clock::Duration::zero();
}

}  // namespace miner
