// Fakes for the mining loops: a scripted work source and a recording result sink; the device
// and the run's events are tests/support's.
#pragma once

#include <deque>
#include <functional>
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
