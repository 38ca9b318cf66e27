// Fakes for the mining loops: a scripted work source, a recording result sink and one for a
// submission thread; the device and the run's events are tests/support's.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "mining/ports.h"
#include "support/fake_device.h"
#include "support/recording_events.h"
#include "util/clock.h"

namespace miner::test {

// Answers fetches from the script; once it runs out, repeats `standing` (or fails without one).
class FakeWorkSource final : public WorkSource {
 public:
  Result<FetchedWork> fetch(std::string_view address_text) override {
    addresses.emplace_back(address_text);
    if (!script.empty()) {
      Result<FetchedWork> r = script.front();
      script.pop_front();
      return r;
    }
    if (standing) return *standing;
    return Error("connection refused").context("GET http://pool/pool/work failed");
  }

  std::deque<Result<FetchedWork>> script;
  std::optional<FetchedWork> standing;
  std::vector<std::string> addresses;
};

class RecordingSink final : public ResultSink {
 public:
  struct Submitted {
    std::uint64_t height, nonce;
    Hash32 hash;
    bool fee_job;
  };
  SubmitOutcome submit_share(const MiningJob& job, std::uint64_t nonce, const Hash32& hash) override {
    shares.push_back({job.height, nonce, hash, job.fee_job});
    return share_answer;
  }
  BlockOutcome submit_block(const MiningJob& job, std::uint64_t nonce, const Hash32& hash) override {
    blocks.push_back({job.height, nonce, hash, job.fee_job});
    return block_answer;
  }
  SubmitOutcome share_answer = SubmitOutcome::from(HttpResponse{200, ""});
  BlockOutcome block_answer{BlockOutcome::Kind::Accepted, 200};
  std::vector<Submitted> shares, blocks;
};

// A sink for the submission thread: records every attempt ("block 5/3" at the clock's time) and
// answers it, with nothing while `down`; shares can be held back. Thread-safe.
class PoolSink final : public ResultSink {
 public:
  explicit PoolSink(Clock& clock) : clock_(clock) {}
  SubmitOutcome submit_share(const MiningJob& job, std::uint64_t nonce, const Hash32&) override {
    std::unique_lock lock(mutex);
    record("share", job, nonce);
    released.wait(lock, [&] { return !hold_shares; });
    if (down) return SubmitOutcome::from(Error("Couldn't connect to server"));
    return share_answer;
  }
  BlockOutcome submit_block(const MiningJob& job, std::uint64_t nonce, const Hash32&) override {
    std::lock_guard lock(mutex);
    record("block", job, nonce);
    if (down) return {BlockOutcome::Kind::NoAnswer, 0};
    return {BlockOutcome::Kind::Accepted, 200};
  }
  void release() {
    {
      std::lock_guard lock(mutex);
      hold_shares = false;
    }
    released.notify_all();
  }
  std::vector<std::string> sent_so_far() {
    std::lock_guard lock(mutex);
    return sent;
  }

  std::mutex mutex;
  std::condition_variable released;
  bool hold_shares = false;
  bool down = false;
  SubmitOutcome share_answer = SubmitOutcome::from(HttpResponse{200, ""});
  std::vector<std::string> sent;
  std::vector<Clock::Instant> times;  // of each attempt
  std::vector<std::string> addresses;

 private:
  void record(const char* kind, const MiningJob& job, std::uint64_t nonce) {
    sent.push_back(std::string(kind) + " " + std::to_string(job.height) + "/" + std::to_string(nonce));
    times.push_back(clock_.now());
    addresses.push_back(job.payout_address_text);
  }
  Clock& clock_;
};

inline FetchedWork work_at(std::uint64_t height) {
  FetchedWork w;
  w.height = height;
  w.block_target.fill(0);
  w.block_target[0] = 0x01;
  w.share_target.fill(0xff);
  w.batch.timestamp = height;
  return w;
}

}  // namespace miner::test
