// The fault matrix's harness: runs the built miner against a TestPool and reads what the
// miner sent and printed.
#pragma once

#include <chrono>
#include <cstdint>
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

// Each value one more than the one before.
bool consecutive(const std::vector<std::uint64_t>& values);

double seconds_between(const ReceivedRequest& earlier, const ReceivedRequest& later);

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
