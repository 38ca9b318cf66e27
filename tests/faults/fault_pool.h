// The fault matrix's pool and node: normal answers like a small pool (work at a current height,
// long-polls held briefly, shares, heartbeats, blocks that move the tip), with faults queued
// per path ahead of them. Runs the built miner against it and reads what the miner sent.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/batch.h"
#include "support/test_server.h"
#include "support/run_binary.h"

namespace miner::test {

class FaultPool {
 public:
  FaultPool(Hash32 block_target, Hash32 share_target);

  TestServer& server() { return server_; }
  std::string base_url() const { return server_.base_url(); }

  // The next requests to `path` get these, once each and in order, instead of the normal answer.
  void queue(const std::string& path, std::vector<Answer> actions);
  // Every later request to `path` gets `action`, after the queued ones.
  void set_fault(const std::string& path, Answer action);

  std::uint64_t height() const;
  void set_height(std::uint64_t height);
  // The batch served at `height` (by default the e2e template batch of that height).
  void set_batch(std::uint64_t height, Batch batch);
  Batch batch_at(std::uint64_t height) const;
  // The work document served at `height`.
  std::string work_body(std::uint64_t height) const;
  // The normal answer to a work request, as an action (to which a test may add `then`).
  Answer work_reply() const;

 private:
  Answer answer(const RecordedRequest& request);

  const Hash32 block_target_, share_target_;
  mutable std::mutex mutex_;
  std::uint64_t height_ = 5;
  std::map<std::uint64_t, Batch> batches_;
  std::map<std::string, std::deque<Answer>> queued_;
  std::map<std::string, Answer> standing_;
  // Last, so that it is stopped first: its threads answer from the members above.
  TestServer server_;
};

// The nonce in a share or block request: pool bodies carry the batch in `batch`, a node
// submission is the batch itself.
std::uint64_t nonce_of(const RecordedRequest& request);
// The nonces of `requests` in order; with `merge_retries`, a run of one nonce counts once.
std::vector<std::uint64_t> nonces_of(const std::vector<RecordedRequest>& requests, bool merge_retries = false);

// Lines of `text` that start with `prefix`.
std::vector<std::string> lines_starting(const std::string& text, const std::string& prefix);
std::size_t count_starting(const std::string& text, const std::string& prefix);

// The nonces of BLOCK FOUND lines, in order.
std::vector<std::uint64_t> block_nonces(const std::string& out);

// The rates of the hashrate lines, in order.
std::vector<std::uint64_t> hashrates(const std::string& out);

// Each value one more than the one before.
bool consecutive(const std::vector<std::uint64_t>& values);

double seconds_between(const RecordedRequest& earlier, const RecordedRequest& later);

// The work request URL the miner builds for the user's address (its signature read back).
std::string user_work_url(TestServer& server);

// The requests to `path` whose solved batch carries `nonce`.
std::vector<RecordedRequest> submits_of(const TestServer& server, std::uint64_t nonce,
                                    const std::string& path = "/pool/submit");

// The "submit: " lines of `out` up to and including the first one for block `nonce`.
std::vector<std::string> submit_lines_through(const std::string& out, std::uint64_t nonce);

// `text` with its "nonce=N" made "nonce=<nonce>".
std::string with_nonce(std::string text, std::uint64_t nonce);

// A line that starts with `prefix`, ends with `suffix` and has some text (a transport error's
// own words) in between.
void expect_transport_line(const std::string& line, const std::string& prefix, const std::string& suffix = "");

inline const std::string kDash = "\u2014";

// The miner against `base_url` (pool mode, or solo with `solo`): worker "faults", one nonce per
// wave, polls every second, the fake nvidia-smi first on PATH.
RunOptions miner_options(const std::string& base_url, bool solo = false);
// Sets `name` to `value`, in place when the option is already given.
void set_option(RunOptions& options, const std::string& name, const std::string& value);

inline const std::string kFaultAddress = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

}  // namespace miner::test
