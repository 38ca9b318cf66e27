#include "mining/submission_queue.h"

#include <utility>

#include "mining/result_delivery.h"

namespace miner {

void SubmissionQueue::push_block(std::shared_ptr<const MiningJob> job, std::uint64_t nonce, const Hash32& hash) {
  {
    std::lock_guard lock(mutex_);
    blocks_.push_back({std::move(job), nonce, hash, nullptr});
  }
  changed_.notify_all();
}

void SubmissionQueue::push_share(std::shared_ptr<const MiningJob> job, std::uint64_t nonce, const Hash32& hash,
                                 ShareCount accepted) {
  {
    std::lock_guard lock(mutex_);
    shares_.push_back({std::move(job), nonce, hash, std::move(accepted)});
  }
  changed_.notify_all();
}

bool SubmissionQueue::send_next(ResultSink& sink, RunEvents& events) {
  Entry entry;
  bool block = false;
  {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return stopped_ || !blocks_.empty() || !shares_.empty(); });
    if (stopped_) return false;
    block = !blocks_.empty();
    std::deque<Entry>& from = block ? blocks_ : shares_;
    entry = std::move(from.front());
    from.pop_front();
    ++sending_;
  }
  if (block)
    deliver_block(sink, events, *entry.job, entry.nonce, entry.hash);
  else
    deliver_share(sink, events, *entry.job, entry.nonce, entry.hash, entry.accepted);
  {
    std::lock_guard lock(mutex_);
    --sending_;
  }
  changed_.notify_all();
  return true;
}

void SubmissionQueue::stop() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  changed_.notify_all();
}

bool SubmissionQueue::drain(Clock::Duration limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return blocks_.empty() && shares_.empty() && sending_ == 0; });
}

std::size_t SubmissionQueue::unsent() const {
  std::lock_guard lock(mutex_);
  return blocks_.size() + shares_.size() + sending_;
}

}  // namespace miner
