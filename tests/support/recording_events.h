// The one fake of the run's events: records each call, thread-safe, in the order made.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "mining/run_events.h"

namespace miner::test {

// Each override appends one name to names under mutex_, so calls() gives one order across threads.
// Overrides that also keep their arguments push them under the same lock, so a name and its data
// appear together.
class RecordingEvents final : public RunEvents {
 public:
  void wave_launched(Clock::Instant) override { add("wave launched"); }
  void wave_ended(const CountedWave& wave, const Hash32&, Clock::Instant, Clock::Instant) override {
    // Takes the lock here instead of calling add, which would lock mutex_ a second time.
    const std::lock_guard lock(mutex_);
    waves.push_back(wave);
    names.push_back("wave ended");
  }
  // Height 100 and nonce 7 are recorded as "block 100/7" for a block and as "result 100/7" for
  // every other kind.
  void result_found(const MiningJob& job, std::uint64_t nonce, const Hash32&, ResultKind kind) override {
    add(std::string(kind == ResultKind::Block ? "block " : "result ") + std::to_string(job.height) + "/" +
        std::to_string(nonce));
  }
  void share_sent(const SubmitOutcome& outcome, const Hash32& share_target) override {
    const std::lock_guard lock(mutex_);
    shares.push_back(outcome);
    // Pushed together with the outcome, so share_targets[i] belongs to shares[i] whichever threads
    // record.
    share_targets.push_back(share_target);
    names.push_back("share sent");
  }
  void block_sent(const BlockOutcome& outcome, const Hash32& share_target) override {
    const std::lock_guard lock(mutex_);
    blocks.push_back(outcome);
    block_targets.push_back(share_target);
    names.push_back("block sent");
  }
  void temperature_read(std::optional<std::uint32_t> celsius) override {
    const std::lock_guard lock(mutex_);
    // An empty reading is kept as well, so the entries match the "temperature" names one for one.
    temperatures.push_back(celsius);
    names.push_back("temperature");
  }
  void thermal_paused(bool paused) override { add(paused ? "thermal pause" : "thermal resume"); }
  void fee_time(double seconds) override {
    const std::lock_guard lock(mutex_);
    fee_seconds.push_back(seconds);
    names.push_back("fee time");
  }
  void result_given_up(ResultKind kind) override {
    add(kind == ResultKind::Block ? "block given up" : "share given up");
  }
  void results_waiting(std::uint64_t shares, std::uint64_t blocks) override {
    // Two shares and one block waiting give "waiting 2/1".
    add("waiting " + std::to_string(shares) + "/" + std::to_string(blocks));
  }
  void pool_request(bool answered) override { add(answered ? "answered" : "unanswered"); }

  // Copies, safe while other threads record.
  std::vector<std::string> calls() const {
    const std::lock_guard lock(mutex_);
    return names;
  }
  std::vector<std::optional<std::uint32_t>> readings() const {
    const std::lock_guard lock(mutex_);
    return temperatures;
  }

  // These vectors are public and read without the lock, so read them directly only once no thread
  // records any more; readings() copies temperatures under the lock.
  std::vector<CountedWave> waves;
  std::vector<SubmitOutcome> shares;
  std::vector<BlockOutcome> blocks;
  std::vector<Hash32> share_targets, block_targets;  // of each share and block sent
  std::vector<std::optional<std::uint32_t>> temperatures;
  std::vector<double> fee_seconds;

 private:
  // Locks mutex_ itself and must not be called with it held, since std::mutex is not recursive.
  void add(std::string name) {
    const std::lock_guard lock(mutex_);
    names.push_back(std::move(name));
  }
  // Mutable so that the const copying methods can lock it.
  mutable std::mutex mutex_;
  std::vector<std::string> names;
};

}  // namespace miner::test
