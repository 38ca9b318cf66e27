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

void PushFetch::begin_job(std::uint64_t height, std::string address) {
  std::lock_guard lock(mutex_);
  job_ = Job{height, std::move(address), ++generation_};
  fetched_for_ = 0;
  outcome_.reset();
}

bool PushFetch::awaited(std::string_view address) const {
  return in_flight_ && in_flight_->generation == generation_ && in_flight_->address == address;
}

std::optional<Result<HandedWork>> PushFetch::take(std::string_view address, const StopSignal* stop) {
  std::unique_lock lock(mutex_);
  while (awaited(address)) {
    if (stop == nullptr) {
      settled_.wait(lock);
    } else {
      if (stop->requested()) return std::nullopt;
      settled_.wait_for(lock, kStopCheck);
    }
  }
  std::optional<Result<HandedWork>> outcome = std::exchange(outcome_, std::nullopt);
  if (!outcome || outcome_address_ != address) return std::nullopt;
  return outcome;
}

void PushFetch::follow(std::uint64_t height, HttpClient& fetch_client) {
  std::string address;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mutex_);
    if (!job_ || height <= std::max(job_->height, fetched_for_)) return;
    fetched_for_ = height;
    address = job_->address;
    generation = job_->generation;
    in_flight_ = *job_;
    outcome_.reset();
  }

  std::optional<Result<HandedWork>> outcome;
  Result<FetchedWork> fetched = fetch_(fetch_client, address);
  if (!fetched) {
    outcome.emplace(std::move(fetched).error());
  } else if (fetched->height >= height) {  // older work than the push is not handed over
    const Hash32 mining_input = batch_mining_input(fetched->batch);
    outcome.emplace(HandedWork{std::move(fetched).value(), mining_input});
  }

  {
    std::lock_guard lock(mutex_);
    in_flight_.reset();
    if (generation == generation_) {  // a job begun since then was fetched for by the loop
      outcome_ = std::move(outcome);
      outcome_address_ = std::move(address);
    }
  }
  settled_.notify_all();
}

}  // namespace miner
