/*
 * Recomputes reported results on one worker thread, and counts and reports the hashes that differ
 * from the CPU's. check() fills a bounded queue, run() empties it oldest first and hashes outside
 * the lock, and report_mismatch() handles a difference. One mutex guards the queue, the flags and
 * the count. The worker and wait_idle() sleep on the same condition variable, hence notify_all.
 * Destruction drains the queue before the join.
 */
#include "mining/result_check.h"

#include <string>

#include "core/hex.h"
#include "core/pow.h"

namespace miner {

ResultChecker::ResultChecker(std::uint32_t gpu_index, std::uint32_t iters, Console& console, Clock& clock,
                             std::function<void()> on_mismatch)
    : gpu_index_(gpu_index),
      iters_(iters),
      console_(console),
      clock_(clock),
      on_mismatch_(std::move(on_mismatch)),
      thread_([this] { run(); }) {}

ResultChecker::~ResultChecker() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void ResultChecker::check(const Hash32& mining_input, std::uint64_t nonce, const Hash32& device_hash) {
  {
    const std::lock_guard lock(mutex_);
    if (queue_.size() < kMaxPendingChecks) {
      queue_.push_back({mining_input, nonce, device_hash});
      changed_.notify_all();
      return;
    }
  }
  // The newest result is the one dropped; the line is printed after the lock is released, so a
  // slow console does not hold up the worker.
  console_.err("verify: gpu " + std::to_string(gpu_index_) + " nonce " + std::to_string(nonce) +
               " not checked: " + std::to_string(kMaxPendingChecks) + " results are waiting");
}

void ResultChecker::wait_idle() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return queue_.empty() && !busy_; });
}

std::uint64_t ResultChecker::mismatches() const {
  const std::lock_guard lock(mutex_);
  return mismatches_;
}

void ResultChecker::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, and nothing left
    const Pending next = queue_.front();
    queue_.pop_front();
    // Set under the same lock as the pop, so wait_idle() cannot take an empty queue for idle while
    // this result is still being hashed.
    busy_ = true;
    lock.unlock();
    const Hash32 cpu_hash = pow_hash(next.mining_input, next.nonce, iters_);
    if (cpu_hash != next.device_hash) report_mismatch(next, cpu_hash);
    lock.lock();
    busy_ = false;
    changed_.notify_all();
  }
}

void ResultChecker::report_mismatch(const Pending& p, const Hash32& cpu_hash) {
  const std::string gpu = "gpu " + std::to_string(gpu_index_);
  console_.err("verify: " + gpu + " nonce " + std::to_string(p.nonce) + " hash mismatch (device " +
               encode_hex(p.device_hash) + ", cpu " + encode_hex(cpu_hash) + ")");
  const Clock::Instant now = clock_.now();
  // An age of exactly the window still counts: mismatches at 0, 4 and 10 minutes make three and
  // warn, while at 0, 4 and 11 the first is dropped and two remain.
  while (!recent_mismatches_.empty() && now - recent_mismatches_.front() > kSuspectWindow)
    recent_mismatches_.pop_front();
  recent_mismatches_.push_back(now);
  {
    const std::lock_guard lock(mutex_);
    ++mismatches_;
  }
  if (on_mismatch_) on_mismatch_();
  if (recent_mismatches_.size() >= static_cast<std::size_t>(kSuspectMismatches))
    console_.err("verify: " + gpu + " " + std::to_string(recent_mismatches_.size()) +
                 " mismatches within 10 minutes: the card's clocks or the build's architecture are suspect");
}

}  // namespace miner
