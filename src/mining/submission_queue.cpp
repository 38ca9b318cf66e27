/*
 * Results wait in two deques under one mutex. send_next moves the front one into sending_, unlocks
 * for the network call, then either releases it or puts it back first with a longer pause.
 * Whatever alters the queue calls changed() under the lock and then notifies changed_, which wakes
 * both the sender and drain(). sending_ has room for one result, so a single thread may call
 * send_next. Some events are told with the mutex held, so their receiver must not call back into
 * the queue.
 */
#include "mining/submission_queue.h"

#include <algorithm>
#include <string>
#include <utility>

#include "core/batch_size.h"

namespace miner {
namespace {

// Tells nothing: the events of a queue built without any.
class NoEvents final : public RunEvents {
 public:
  void wave_launched(Clock::Instant) override {}
  void wave_ended(const CountedWave&, const Hash32&, Clock::Instant, Clock::Instant) override {}
  void result_found(const MiningJob&, std::uint64_t, const Hash32&, ResultKind) override {}
  void share_sent(const SubmitOutcome&, const Hash32&) override {}
  void block_sent(const BlockOutcome&, const Hash32&) override {}
  void result_given_up(ResultKind) override {}
  void results_waiting(std::uint64_t, std::uint64_t) override {}
  void temperature_read(std::optional<std::uint32_t>) override {}
  void thermal_paused(bool) override {}
  void fee_time(double) override {}
  void pool_request(bool) override {}
};

// Stateless, so shared by every queue built without a clock or events.
SystemClock& system_clock() {
  static SystemClock clock;
  return clock;
}
RunEvents& no_events() {
  static NoEvents events;
  return events;
}

}  // namespace

SubmissionQueue::SubmissionQueue()
    : clock_(system_clock()), console_(nullptr), events_(no_events()), tip_(nullptr), bounds_() {}

SubmissionQueue::SubmissionQueue(Clock& clock, Console& console, RunEvents& events, const TipSignal* tip,
                                 SubmissionBounds bounds)
    : clock_(clock), console_(&console), events_(events), tip_(tip), bounds_(bounds) {}

void SubmissionQueue::push_block(const MiningJob& job, std::uint64_t nonce, const Hash32& hash) {
  push({ResultKind::Block, job.height, nonce, hash, job.share_target, job.batch, job.payout_address_text, job.fee_job,
        nullptr});
}

void SubmissionQueue::push_share(const MiningJob& job, std::uint64_t nonce, const Hash32& hash, ShareCount accepted) {
  push({ResultKind::Share, job.height, nonce, hash, job.share_target, job.batch, job.payout_address_text, job.fee_job,
        std::move(accepted)});
}

void SubmissionQueue::push(Entry entry) {
  {
    std::lock_guard lock(mutex_);
    const Clock::Instant now = clock_.now();
    entry.queued_at = now;
    entry.order = ++queued_;
    // Done before the move below, which takes the batch pointer out of the entry.
    hold(entry);
    (entry.kind == ResultKind::Block ? blocks_ : shares_).push_back(std::move(entry));
    // Dropping a share frees bytes only when it was the last result holding its batch, so several
    // may have to go. If five shares hold the batch that exceeds the bound, all five are dropped.
    while (!shares_.empty() && (shares_.size() > bounds_.shares || bytes_ > bounds_.bytes)) {
      const Entry dropped = std::move(shares_.front());
      shares_.pop_front();
      give_up(dropped);
    }
    changed(now);
  }
  changed_.notify_all();
}

// Wakes nobody: the new height takes effect when send_next next checks a result.
void SubmissionQueue::job_started(std::uint64_t height) {
  std::lock_guard lock(mutex_);
  job_height_ = height;
}

bool SubmissionQueue::send_next(ResultSink& sink) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return stop_.requested() || !blocks_.empty() || !shares_.empty(); });
  if (stop_.requested() || !wait_out_pause(lock)) return false;
  // Chosen after the pause, which lets go of the lock, so a block pushed meanwhile goes ahead of
  // the share that was waiting.
  std::deque<Entry>& from = !blocks_.empty() ? blocks_ : shares_;
  if (from.empty()) return true;  // not reached: only this thread takes results out, and a push keeps one
  // Kept here while the lock is open, so unsent() and drain() still count it.
  sending_ = std::move(from.front());
  from.pop_front();
  const Entry& entry = *sending_;
  const Clock::Instant attempted = clock_.now();
  if (stale_or_old(entry, attempted)) {
    give_up(entry);
    sending_.reset();
    changed(attempted);
    lock.unlock();
    changed_.notify_all();
    return true;
  }

  MiningJob job;  // what the sink reads of a job
  job.height = entry.height;
  job.share_target = entry.share_target;
  job.batch = entry.batch;
  job.payout_address_text = entry.payout_address_text;
  job.fee_job = entry.fee_job;
  // Pushes go on during the network call. The reference stays valid because only this thread
  // resets sending_.
  lock.unlock();
  bool answered = false;
  if (entry.kind == ResultKind::Block) {
    const BlockOutcome outcome = sink.submit_block(job, entry.nonce, entry.hash);
    answered = outcome.kind != BlockOutcome::Kind::NoAnswer;
    // An attempt without an answer is not reported, since the result will be tried again.
    if (answered) events_.block_sent(outcome, entry.share_target);
  } else {
    const SubmitOutcome outcome = sink.submit_share(job, entry.nonce, entry.hash);
    answered = outcome.answered();
    if (answered) {
      events_.share_sent(outcome, entry.share_target);
      if (entry.accepted) entry.accepted->answered(outcome.status);
    }
  }
  lock.lock();
  // Must come before the reset: `entry` refers into sending_, and an unanswered one is copied back
  // from it. changed() follows the reset, or that result would be counted twice.
  sent(entry, answered, attempted);
  sending_.reset();
  changed(clock_.now());
  lock.unlock();
  changed_.notify_all();
  return true;
}

// Sleeps in pieces so that the waiting line comes on time. With instant attempts at 0, 0.2, 0.6,
// 1.4 and 3.0 s, the next is due at 6.2 s: this sleeps 2.0 s, prints the line at 5.0 s, then
// sleeps the other 1.2 s. The lock is open during each sleep and held again on return.
bool SubmissionQueue::wait_out_pause(std::unique_lock<std::mutex>& lock) {
  while (retry_at_) {
    const Clock::Instant now = clock_.now();
    changed(now);  // the waiting line, when it is due
    if (now >= *retry_at_) break;
    Clock::Duration pause = *retry_at_ - now;
    if (unanswered_since_ && !waiting_line_)
      pause = std::min(pause, std::max(Clock::Duration::zero(), *unanswered_since_ + kWaitingLineAfter - now));
    lock.unlock();
    const bool stopped = stop_.sleep_for(clock_, pause);
    lock.lock();
    if (stopped) return false;
  }
  // One pause per unanswered attempt: if the result is now given up, the next one goes without
  // another wait.
  retry_at_.reset();
  return true;
}

// With the tip at 100, a result at 99 is stale and one at 100 is not. Reaching exactly
// kResultLifetime is already too old.
bool SubmissionQueue::stale_or_old(const Entry& entry, Clock::Instant now) const {
  std::uint64_t tip = job_height_;
  if (tip_ != nullptr) tip = std::max({tip, tip_->tip(), tip_->last_polled()});
  return entry.height < tip || now - entry.queued_at >= kResultLifetime;
}

// An unanswered result goes back to the front without release(), so it keeps its place and its
// batch stays counted. The pauses run 0.2, 0.4, 0.8, 1.6, 3.2 and then 5 s, and a single answer
// returns them to 0.2 s.
void SubmissionQueue::sent(const Entry& entry, bool answered, Clock::Instant attempted) {
  if (!answered) {
    (entry.kind == ResultKind::Block ? blocks_ : shares_).push_front(entry);
    if (!unanswered_since_) unanswered_since_ = attempted;
    answered_again_.reset();  // still down: its backlog grows
    retry_at_ = saturating_add(clock_.now(), pause_);
    pause_ = std::min(pause_ * 2, kLongestRetryPause);
    return;
  }
  release(entry);
  pause_ = kFirstRetryPause;
  unanswered_since_.reset();
  // An outage too short for the waiting line ends without a line too.
  if (!waiting_line_) return;
  ++sent_since_line_;
  // Marks the end of the backlog: with 20 results queued so far, the closing line waits until none
  // up to order 20 is left.
  if (!answered_again_) answered_again_ = queued_;
}

void SubmissionQueue::give_up(const Entry& entry) {
  release(entry);
  events_.result_given_up(entry.kind);
  if (waiting_line_) ++given_up_since_line_;
}

// Three results sharing a 10 MB batch add 10 MB once. The address is a sound key because each held
// entry's shared_ptr keeps the batch alive. Results without a batch share the null key and add 0
// bytes.
void SubmissionQueue::hold(const Entry& entry) {
  HeldBatch& held = batches_[entry.batch.get()];
  if (held.results++ == 0) {
    held.bytes = entry.batch ? batch_bytes(*entry.batch) : 0;
    bytes_ += held.bytes;
  }
}

void SubmissionQueue::release(const Entry& entry) {
  const auto it = batches_.find(entry.batch.get());
  if (it == batches_.end() || --it->second.results > 0) return;
  // Takes off the size stored by hold(), so bytes_ returns exactly to what it was.
  bytes_ -= it->second.bytes;
  batches_.erase(it);
}

void SubmissionQueue::changed(Clock::Instant now) {
  const bool block_sending = sending_ && sending_->kind == ResultKind::Block;
  const std::uint64_t blocks = blocks_.size() + (block_sending ? 1 : 0);
  const std::uint64_t shares = shares_.size() + (sending_ && !block_sending ? 1 : 0);
  if (shares != told_shares_ || blocks != told_blocks_) {
    told_shares_ = shares;
    told_blocks_ = blocks;
    events_.results_waiting(shares, blocks);
  }
  if (console_ == nullptr) return;
  // Measured from the first unanswered attempt, and printed once per outage because waiting_line_
  // then stays set.
  if (unanswered_since_ && !waiting_line_ && now - *unanswered_since_ >= kWaitingLineAfter && shares + blocks > 0) {
    console_->out("submit: " + std::to_string(shares + blocks) + " results waiting for the pool");
    waiting_line_ = true;
    sent_since_line_ = given_up_since_line_ = 0;
  }
  if (!answered_again_) return;
  // Results queued after the mark do not delay the closing line: with the mark at 20, it may print
  // while 21 and 22 still wait.
  auto done = [&](const Entry& e) { return e.order > *answered_again_; };
  if (!std::all_of(blocks_.begin(), blocks_.end(), done) || !std::all_of(shares_.begin(), shares_.end(), done) ||
      (sending_ && !done(*sending_)))
    return;
  console_->out("submit: pool answered again; " + std::to_string(sent_since_line_) + " results sent, " +
                std::to_string(given_up_since_line_) + " given up");
  // Lets a later outage print its own pair of lines.
  waiting_line_ = false;
  answered_again_.reset();
}

void SubmissionQueue::stop() {
  stop_.request();
  {
    std::lock_guard lock(mutex_);  // a sender between its check and its wait sees the stop
  }
  changed_.notify_all();
}

// After stop() the queued results stay, so with some left this waits out the whole limit and
// returns false.
bool SubmissionQueue::drain(Clock::Duration limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return unsent_locked() == 0; });
}

std::size_t SubmissionQueue::unsent() const {
  std::lock_guard lock(mutex_);
  return unsent_locked();
}

// The caller holds mutex_; taking it again here would deadlock.
std::size_t SubmissionQueue::unsent_locked() const { return blocks_.size() + shares_.size() + (sending_ ? 1 : 0); }

std::size_t SubmissionQueue::bytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

}  // namespace miner
