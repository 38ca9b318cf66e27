/*
 * Fetches the work of a pushed tip on the long-poll thread and hands the outcome to the job loop.
 * expect() claims the fetch, follow() makes it, and take() waits for and removes the result. A
 * claim is released only in follow(), so it needs a follow() at the same height or a waiting
 * take() isn't woken to a result. Generations keep a fetch from reaching a later job.
 */
#include "mining/push_fetch.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "core/batch_hash.h"

namespace miner {
namespace {

// How often a wait for the fetch in flight looks at the stop.
constexpr auto kStopCheck = std::chrono::milliseconds(20);

}  // namespace

void PushFetch::begin_job(std::uint64_t height) {
  std::lock_guard lock(mutex_);
  job_ = Job{height, ++generation_};
  fetched_for_ = 0;
  outcome_.reset();
}

bool PushFetch::awaited(std::string_view address) const {
  return in_flight_ && in_flight_->generation == generation_ && address == address_;
}

std::optional<Result<HandedWork>> PushFetch::take(std::string_view address, const StopSignal* stop) {
  std::unique_lock lock(mutex_);
  // Checked again after each wake-up, which may be spurious or a timeout.
  while (awaited(address)) {
    if (stop == nullptr) {
      settled_.wait(lock);
    } else {
      if (stop->requested()) return std::nullopt;
      settled_.wait_for(lock, kStopCheck);
    }
  }
  std::optional<Result<HandedWork>> outcome = std::exchange(outcome_, std::nullopt);
  if (!outcome || address != address_) return std::nullopt;
  return outcome;
}

void PushFetch::expect(std::uint64_t height) {
  std::lock_guard lock(mutex_);
  // For a job at 100 with 102 already fetched for, pushes of 101 and 102 are ignored and 103 is
  // claimed.
  if (!job_ || height <= std::max(job_->height, fetched_for_)) return;
  fetched_for_ = height;
  in_flight_ = *job_;
  claimed_ = height;
  outcome_.reset();
}

void PushFetch::follow(std::uint64_t height, HttpClient& fetch_client) {
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mutex_);
    if (!in_flight_ || claimed_ != height) return;
    claimed_ = 0;
    generation = in_flight_->generation;
  }

  std::optional<Result<HandedWork>> outcome;
  // Runs without the lock; address_ is const, so reading it here needs none.
  Result<FetchedWork> fetched = fetch_(fetch_client, address_);
  if (!fetched) {
    outcome.emplace(std::move(fetched).error());
  } else if (fetched->height >= height) {  // older work than the push is not handed over
    const Hash32 mining_input = batch_mining_input(fetched->batch);
    outcome.emplace(HandedWork{std::move(fetched).value(), mining_input});
  }

  {
    std::lock_guard lock(mutex_);
    // Cleared on errors and older work too, so that a waiting take() always gets to return.
    in_flight_.reset();
    if (generation == generation_) outcome_ = std::move(outcome);  // else a later job was fetched for
  }
  settled_.notify_all();
}

}  // namespace miner
