// Results of --responsive mode on their way to the pool or node: the grinding thread queues them
// and goes on; the submission thread sends them, blocks before shares, each kind in the order found.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "mining/job.h"
#include "mining/job_shares.h"
#include "mining/ports.h"
#include "mining/run_events.h"
#include "util/clock.h"

namespace miner {

// Everything held is shared: the job stays alive while any of its results waits, so nothing is
// lost when the grinding thread moves on to the next job. Safe to share between threads.
class SubmissionQueue {
 public:
  void push_block(std::shared_ptr<const MiningJob> job, std::uint64_t nonce, const Hash32& hash);
  // `accepted` counts the pool's answer.
  void push_share(std::shared_ptr<const MiningJob> job, std::uint64_t nonce, const Hash32& hash, ShareCount accepted);

  // Submission thread: waits for the next result, sends it through `sink` with that sink's
  // retries and lines, and tells `events` how it ended. Returns false, without sending, once
  // stop() was called.
  bool send_next(ResultSink& sink, RunEvents& events);
  // Ends send_next's waiting; a result being sent is finished first, the rest stay unsent.
  void stop();

  // Waits, for at most `limit` of real time, until nothing is queued or being sent. True when
  // nothing is left.
  bool drain(Clock::Duration limit);
  // Results queued and not yet fully sent (the one being sent included).
  std::size_t unsent() const;

 private:
  struct Entry {
    std::shared_ptr<const MiningJob> job;
    std::uint64_t nonce = 0;
    Hash32 hash{};
    ShareCount accepted;  // shares only
  };

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Entry> blocks_;
  std::deque<Entry> shares_;
  std::size_t sending_ = 0;
  bool stopped_ = false;
};

}  // namespace miner
