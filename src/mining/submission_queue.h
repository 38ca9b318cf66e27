// Results of --responsive mode on their way to the pool or node: the grinding thread queues them
// and goes on; the submission thread sends them, blocks before shares, each kind in the order found.
// A result the pool did not answer stays queued and is sent again after a pause, for as long as its
// height is the tip the miner knows and for at most kResultLifetime; the shares that wait are
// bounded in number and in the bytes of the batches the queue keeps.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/batch.h"
#include "mining/job.h"
#include "mining/job_shares.h"
#include "mining/ports.h"
#include "mining/run_events.h"
#include "net/tip_signal.h"
#include "util/clock.h"
#include "util/console.h"
#include "util/stop_signal.h"

namespace miner {

// How long after it was queued a result that got no answer is still sent.
inline constexpr Clock::Duration kResultLifetime = std::chrono::minutes(10);
// The pause after an attempt without an answer: the first one, doubled after each further attempt
// without an answer up to the longest.
inline constexpr Clock::Duration kFirstRetryPause = std::chrono::milliseconds(200);
inline constexpr Clock::Duration kLongestRetryPause = std::chrono::seconds(5);
// How long the pool leaves results unanswered before the queue says they wait.
inline constexpr Clock::Duration kWaitingLineAfter = std::chrono::seconds(5);

// Beyond either bound the oldest waiting share is dropped (blocks never are).
struct SubmissionBounds {
  std::size_t shares = 1024;  // shares waiting
  // The bytes of the distinct batches held by waiting results (batch_bytes), each counted once
  // however many results of its job wait.
  std::size_t bytes = std::size_t{256} * 1024 * 1024;
};

// Safe to share between threads: the grinding thread pushes, the submission thread sends, a stop
// may come from any thread.
class SubmissionQueue {
 public:
  // On the system clock, with no lines, no events and only the job heights for the tip: for
  // tests of the loops, which never send what they queue.
  SubmissionQueue();
  // Lines go to `console` and outcomes to `events`. `tip`, when given, is the signal whose pushed
  // and polled heights the tip the miner knows also takes in.
  SubmissionQueue(Clock& clock, Console& console, RunEvents& events, const TipSignal* tip,
                  SubmissionBounds bounds = {});
  SubmissionQueue(const SubmissionQueue&) = delete;
  SubmissionQueue& operator=(const SubmissionQueue&) = delete;

  // Grinding thread: what the results' sending needs of `job` is kept (its height, batch, payout
  // address and fee flag), the batch shared, not copied. `accepted` counts the pool's answer.
  void push_block(const MiningJob& job, std::uint64_t nonce, const Hash32& hash);
  void push_share(const MiningJob& job, std::uint64_t nonce, const Hash32& hash, ShareCount accepted);
  // Grinding thread: a job at `height` starts. The tip the miner knows is the highest of the
  // latest such height and the signal's pushed and polled heights; a result below it is stale.
  void job_started(std::uint64_t height);

  // Submission thread: waits for the next result and the pause after an attempt without an answer,
  // then gives up the oldest block (or else the oldest share) when it is stale or older than
  // kResultLifetime, or sends it through `sink`. An answer ends it; without one it stays first of
  // its kind. Returns false, without sending, once stop() was called.
  bool send_next(ResultSink& sink);
  // Ends send_next's waiting and pause; a result being sent is finished first, the rest stay.
  void stop();

  // Waits, for at most `limit` of real time, until nothing is queued or being sent. True when
  // nothing is left.
  bool drain(Clock::Duration limit);
  // Results queued and not yet answered or given up (the one being sent included).
  std::size_t unsent() const;
  // The bytes of the batches held (SubmissionBounds::bytes).
  std::size_t bytes() const;

 private:
  struct Entry {
    ResultKind kind = ResultKind::Share;
    std::uint64_t height = 0;
    std::uint64_t nonce = 0;
    Hash32 hash{};
    Hash32 share_target{};  // the job's, for the figures
    std::shared_ptr<const Batch> batch;
    std::string payout_address_text;
    bool fee_job = false;
    ShareCount accepted;  // shares only
    Clock::Instant queued_at{};
    std::uint64_t order = 0;  // of queueing, from 1
  };
  struct HeldBatch {
    std::size_t bytes = 0;
    std::size_t results = 0;
  };

  void push(Entry entry);
  // The pause after an unanswered attempt, or the stop; false on the stop.
  bool wait_out_pause(std::unique_lock<std::mutex>& lock);
  bool stale_or_old(const Entry& entry, Clock::Instant now) const;
  void sent(const Entry& entry, bool answered, Clock::Instant attempted);
  void give_up(const Entry& entry);
  void hold(const Entry& entry);
  void release(const Entry& entry);
  // After every change: the waiting counts told, the lines of an outage printed.
  void changed(Clock::Instant now);
  std::size_t unsent_locked() const;

  Clock& clock_;
  Console* const console_;  // null: no lines
  RunEvents& events_;
  const TipSignal* const tip_;
  const SubmissionBounds bounds_;
  StopSignal stop_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Entry> blocks_;
  std::deque<Entry> shares_;
  std::optional<Entry> sending_;
  std::map<const Batch*, HeldBatch> batches_;
  std::size_t bytes_ = 0;
  std::uint64_t queued_ = 0;  // results ever queued
  std::uint64_t job_height_ = 0;
  std::uint64_t told_shares_ = 0, told_blocks_ = 0;
  // The outage: the pause before the next attempt, when the pool last left an attempt unanswered
  // with none answered since, the waiting line, and once answered again the last result queued
  // then (the line that says so comes when every result up to it is done).
  Clock::Duration pause_ = kFirstRetryPause;
  std::optional<Clock::Instant> retry_at_;
  std::optional<Clock::Instant> unanswered_since_;
  bool waiting_line_ = false;
  std::optional<std::uint64_t> answered_again_;
  std::uint64_t sent_since_line_ = 0, given_up_since_line_ = 0;
};

}  // namespace miner
