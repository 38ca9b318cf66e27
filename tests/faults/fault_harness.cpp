/*
 * Turns what the miner sent and printed into values a test can compare, and builds the options it
 * is run with. Requests are reduced to nonces by parsing their JSON bodies; printed text is split
 * into lines, filtered by prefix and, for block and hashrate lines, searched for the number after
 * a key. The helpers keep no state between calls, and extracted values stay in the order of the
 * requests or lines they came from.
 */
#include "tests/faults/fault_harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <nlohmann/json.hpp>

namespace miner::test {

std::uint64_t nonce_of(const ReceivedRequest& request) {
  const auto body = nlohmann::json::parse(request.body);
  // Both branches are const lvalues, so this binds without a copy. A const lookup cannot insert a
  // missing key, so "extension" and "nonce" must be present.
  const auto& batch = body.contains("batch") ? body["batch"] : body;
  return batch["extension"]["nonce"].get<std::uint64_t>();
}

std::vector<std::uint64_t> nonces_of(const std::vector<ReceivedRequest>& requests, bool merge_retries) {
  std::vector<std::uint64_t> nonces;
  for (const ReceivedRequest& r : requests) {
    const std::uint64_t n = nonce_of(r);
    // Only neighbours merge: 7, 7, 8, 7 becomes 7, 8, 7, so a later return to an old nonce still
    // shows.
    if (!merge_retries || nonces.empty() || nonces.back() != n) nonces.push_back(n);
  }
  return nonces;
}

std::vector<std::string> lines_starting(const std::string& text, const std::string& prefix) {
  std::vector<std::string> out;
  for (const std::string& line : lines_of(text))
    if (line.rfind(prefix, 0) == 0) out.push_back(line);
  return out;
}

std::size_t count_starting(const std::string& text, const std::string& prefix) {
  return lines_starting(text, prefix).size();
}

namespace {

// The decimal number after `key` in `line`.
std::uint64_t number_after(const std::string& line, const std::string& key) {
  const std::size_t at = line.find(key);
  // Parsing stops at the first non-digit, so " nonce=42 hash=" gives 42. A missing key gives 0,
  // the same as a printed 0.
  return at == std::string::npos ? 0 : std::strtoull(line.c_str() + at + key.size(), nullptr, 10);
}

}  // namespace

std::vector<std::uint64_t> block_nonces(const std::string& out) {
  std::vector<std::uint64_t> nonces;
  for (const std::string& line : lines_starting(out, "BLOCK FOUND: ")) nonces.push_back(number_after(line, " nonce="));
  return nonces;
}

std::vector<std::uint64_t> hashrates(const std::string& out) {
  std::vector<std::uint64_t> rates;
  for (const std::string& line : lines_starting(out, "hashrate: ")) rates.push_back(number_after(line, "hashrate: "));
  return rates;
}

bool consecutive(const std::vector<std::uint64_t>& values) {
  // Starting at 1 makes an empty or single-value list pass, so callers check the count separately.
  for (std::size_t i = 1; i < values.size(); ++i)
    if (values[i] != values[i - 1] + 1) return false;
  return true;
}

double seconds_between(const ReceivedRequest& earlier, const ReceivedRequest& later) {
  return std::chrono::duration<double>(later.received - earlier.received).count();
}

// Takes the signature from the first recorded request for this address; without one, the
// placeholder makes a comparison with a real URL fail readably.
std::string user_work_url(TestServer& server) {
  for (const ReceivedRequest& r : server.requests_to("/pool/work"))
    if (r.param("address") == kFaultAddress)
      return server.base_url() + "/pool/work?address=" + kFaultAddress + "&worker=faults&sig=" + r.param("sig");
  return "<no work request>";
}

std::vector<ReceivedRequest> submits_of(const TestServer& server, std::uint64_t nonce, const std::string& path) {
  std::vector<ReceivedRequest> out;
  for (const ReceivedRequest& r : server.requests_to(path))
    if (nonce_of(r) == nonce) out.push_back(r);
  return out;
}

std::vector<std::string> submit_lines_through(const std::string& out, std::uint64_t nonce) {
  std::vector<std::string> lines;
  for (const std::string& line : lines_starting(out, "submit: ")) {
    lines.push_back(line);
    // The text after the number stops nonce 4 from matching 42. Without a match, all submit lines
    // are returned.
    if (line.find("nonce=" + std::to_string(nonce) + " attempt=") != std::string::npos) break;
  }
  return lines;
}

std::string with_nonce(std::string text, std::uint64_t nonce) {
  const std::size_t at = text.find("nonce=N");
  // "nonce=" is six characters, so only the N is replaced.
  if (at != std::string::npos) text.replace(at + 6, 1, std::to_string(nonce));
  return text;
}

void expect_transport_line(const std::string& line, const std::string& prefix, const std::string& suffix) {
  ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
  // The extra 1 demands text in between, and the check keeps the subtraction below from wrapping.
  ASSERT_GE(line.size(), prefix.size() + suffix.size() + 1) << line;
  EXPECT_EQ(line.substr(line.size() - suffix.size()), suffix) << line;
}

void set_option(RunOptions& options, const std::string& name, const std::string& value) {
  // Arguments are a flat list with each value right after its name, so a name already present must
  // have an element following it.
  auto it = std::find(options.args.begin(), options.args.end(), name);
  if (it == options.args.end()) {
    options.args.insert(options.args.end(), {name, value});
  } else {
    *(it + 1) = value;
  }
}

RunOptions miner_options(const std::string& base_url, bool solo) {
  RunOptions o;
  if (solo) {
    o.args = {"--node", base_url};
  } else {
    o.args = {"--pool-url", base_url, "--address", kFaultAddress};
  }
  o.args.insert(o.args.end(), {"--worker", "faults", "--wave", "1", "--poll-secs", "1"});
  o.env["PATH"] = std::string(MINER_FIXTURES_DIR) + "/bin:" + std::getenv("PATH");
  o.env["FAKE_SMI_TEMP"] = "55";
  o.timeout = std::chrono::seconds(90);
  return o;
}

}  // namespace miner::test
