// Fakes for the mining loops: a scripted device, a scripted work source and a recording
// result sink, all on a FakeClock.
#pragma once

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "mining/ports.h"
#include "util/clock.h"

namespace miner::test {

struct WaveCall {
  Hash32 mining_input, target;
  std::uint64_t start_nonce;
  std::uint32_t iters, count;
  std::int32_t tpb;
};

// Each wave takes `wave_time` on the clock and answers from the script (nothing found once
// it runs out).
class FakeDevice final : public GrindDevice {
 public:
  explicit FakeDevice(FakeClock& clock) : clock_(clock) {}

  WaveResult grind(const Hash32& input, const Hash32& target, std::uint64_t start, std::uint32_t iters,
                   std::uint32_t count, std::int32_t tpb) override {
    calls.push_back({input, target, start, iters, count, tpb});
    clock_.advance(wave_time);
    if (on_wave) on_wave(calls.size());
    if (script.empty()) return NothingFound{};
    const WaveResult answer = script.front();
    script.pop_front();
    return answer;
  }

  std::chrono::nanoseconds wave_time = std::chrono::seconds(3);
  std::deque<WaveResult> script;
  std::function<void(std::size_t wave)> on_wave;  // after the wave's time has passed
  std::vector<WaveCall> calls;

 private:
  FakeClock& clock_;
};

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
  void submit_block(const MiningJob& job, std::uint64_t nonce, const Hash32& hash) override {
    blocks.push_back({job.height, nonce, hash, job.fee_job});
  }
  SubmitOutcome share_answer = SubmitOutcome::from(HttpResponse{200, ""});
  std::vector<Submitted> shares, blocks;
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
