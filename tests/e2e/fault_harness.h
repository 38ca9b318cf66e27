// The fault matrix's harness: runs the built miner against a TestPool and reads what the
// miner sent and printed.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/run_binary.h"
#include "support/test_pool.h"

namespace miner::test {

// The nonce in a share or block request: pool bodies carry the batch in `batch`, a node
// submission is the batch itself.
std::uint64_t nonce_of(const ReceivedRequest& request);
// The nonces of `requests` in order; with `merge_retries`, a run of one nonce counts once.
std::vector<std::uint64_t> nonces_of(const std::vector<ReceivedRequest>& requests, bool merge_retries = false);

// Lines of `text` that start with `prefix`.
std::vector<std::string> lines_starting(const std::string& text, const std::string& prefix);
std::size_t count_starting(const std::string& text, const std::string& prefix);

// The nonces of BLOCK FOUND lines, in order.
std::vector<std::uint64_t> block_nonces(const std::string& out);

// The rates of the hashrate lines, in order.
std::vector<std::uint64_t> hashrates(const std::string& out);
// The shares= of the hashrate lines, in order: the job's shares accepted before the wave that
// the line reports on (a wave's report comes before its share is sent).
std::vector<std::uint64_t> hashrate_shares(const std::string& out);

// Each value one more than the one before.
bool consecutive(const std::vector<std::uint64_t>& values);

using Instant = std::chrono::steady_clock::time_point;

double seconds_between(const ReceivedRequest& earlier, const ReceivedRequest& later);
double seconds_between(Instant earlier, Instant later);

// How many of `requests` arrived after `t`.
std::size_t received_after(const std::vector<ReceivedRequest>& requests, Instant t);
// How many of `requests` arrived after `from` and before `to`.
std::size_t received_between(const std::vector<ReceivedRequest>& requests, Instant from, Instant to);

// Whether the miner ground a wave after `t`, the moment a hashrate line was seen (or any later
// one): two shares arrived after it. The first may be the share of the wave the line reports
// on, which is sent after the line; the second is a later wave's.
bool ground_past(const TestServer& pool, Instant t);

// When a run's stop condition first saw each of the run's hashrate lines. A line is seen at
// most a few milliseconds after it is printed (run_binary reads the output as it arrives).
class HashrateWatch {
 public:
  // Notes the hashrate lines of `out` not seen before; call it from stop_when.
  void see(const std::string& out);
  std::size_t count() const { return seen_.size(); }
  Instant seen_at(std::size_t line) const { return seen_.at(line); }
  // The first line first seen after `t`.
  std::optional<std::size_t> first_seen_after(Instant t) const;

 private:
  std::vector<Instant> seen_;
};

// That grinding went on at its own pace from `from` to `to` (while the pool held a request): at
// least one share arrived in between, and no gap between consecutive shares over the stretch
// (the gaps across its ends counted whole) is longer than twice the longest gap outside it, plus
// a second. Needs a share after `to`, which closes the stretch, and a gap outside it: the stop
// condition waits for shares after `to`.
void expect_ground_at_pace(const std::vector<ReceivedRequest>& shares, Instant from, Instant to);

// The resident memory of this process's child that runs `exe` (found through /proc), read on
// each call of sample(): VmRSS, whose largest reading is kept, and VmHWM, the kernel's peak.
class ChildMemory {
 public:
  explicit ChildMemory(const std::string& exe);

  // False when the child was not found or its status could not be read.
  bool sample();
  // The largest VmRSS read, 0 before a reading.
  long peak_rss_kib() const { return peak_rss_kib_; }
  // VmHWM at the last reading.
  std::optional<long> high_water_kib() const { return high_water_kib_; }
  int samples() const { return samples_; }

 private:
  std::optional<int> find_child() const;

  std::filesystem::path exe_;
  std::optional<int> pid_;
  long peak_rss_kib_ = 0;
  std::optional<long> high_water_kib_;
  int samples_ = 0;
};

// The work request URL the miner builds for the user's address (its signature read back).
std::string user_work_url(TestServer& server);

// The requests to `path` whose solved batch carries `nonce`.
std::vector<ReceivedRequest> submits_of(const TestServer& server, std::uint64_t nonce,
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
