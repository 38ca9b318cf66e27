// --verify-results: every share and block the device reports is recomputed with the CPU
// reference on a thread of its own, after it has been handed on for sending (the run's events
// queue it), so the check never delays a submission. A mismatch means the card (its clocks) or the build (its
// architecture) computes wrong chains.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "core/types.h"
#include "util/clock.h"
#include "util/console.h"

namespace miner {

// Three mismatches within ten minutes print a warning besides the mismatch lines.
inline constexpr int kSuspectMismatches = 3;
inline constexpr Clock::Duration kSuspectWindow = std::chrono::minutes(10);
// Results waiting beyond this many are not checked (each said in a line): the check must never
// hold memory without bound when results come faster than a CPU thread can recompute them.
inline constexpr std::size_t kMaxPendingChecks = 1024;

class ResultChecker {
 public:
  // `iters` is the chain length the device was asked for; `on_mismatch`, when given, is called on
  // the checker's thread for each mismatch.
  ResultChecker(std::uint32_t gpu_index, std::uint32_t iters, Console& console, Clock& clock,
                std::function<void()> on_mismatch = {});
  // Finishes the checks already queued, then stops the thread.
  ~ResultChecker();
  ResultChecker(const ResultChecker&) = delete;
  ResultChecker& operator=(const ResultChecker&) = delete;

  // Queues one reported result; returns at once.
  void check(const Hash32& mining_input, std::uint64_t nonce, const Hash32& device_hash);
  // Blocks until every queued result has been checked.
  void wait_idle();
  // Results whose hash was not the CPU's.
  std::uint64_t mismatches() const;

 private:
  struct Pending {
    Hash32 mining_input;
    std::uint64_t nonce;
    Hash32 device_hash;
  };
  void run();
  void report_mismatch(const Pending& p, const Hash32& cpu_hash);

  const std::uint32_t gpu_index_;
  const std::uint32_t iters_;
  Console& console_;
  Clock& clock_;
  const std::function<void()> on_mismatch_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Pending> queue_;
  bool busy_ = false;
  bool stopping_ = false;
  std::uint64_t mismatches_ = 0;
  std::deque<Clock::Instant> recent_mismatches_;  // within kSuspectWindow; the checker thread's
  std::thread thread_;                            // last: starts once the rest is set up
};

}  // namespace miner
