/*
 * Turns what a miner run leaves behind (the requests a pool recorded, the text it printed, its
 * entries under /proc) into lists and numbers that tests can assert on. The text helpers pick
 * lines by prefix and then read the number after a key; the request helpers work from the nonce in
 * a body and the arrival time. HashrateWatch and ChildMemory keep state from call to call, so they
 * have to be fed repeatedly while the miner runs, whereas the free functions remember nothing.
 * Options start from miner_options and are then adjusted with set_option.
 */
#include "tests/e2e/fault_harness.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace miner::test {

std::uint64_t nonce_of(const ReceivedRequest& request) {
  // Throws when the body is not JSON, so pass only requests that carry a batch.
  const auto body = nlohmann::json::parse(request.body);
  const auto& batch = body.contains("batch") ? body["batch"] : body;
  return batch["extension"]["nonce"].get<std::uint64_t>();
}

std::vector<std::uint64_t> nonces_of(const std::vector<ReceivedRequest>& requests, bool merge_retries) {
  std::vector<std::uint64_t> nonces;
  for (const ReceivedRequest& r : requests) {
    const std::uint64_t n = nonce_of(r);
    // Only neighbours are merged: 5, 5, 6, 5 becomes 5, 6, 5, so a nonce that comes back later
    // still shows.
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
  // A missing key reads as 0, the same as a real zero. Parsing stops at the first non-digit, so "
  // nonce=12 hash=" gives 12.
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

std::vector<std::uint64_t> hashrate_shares(const std::string& out) {
  std::vector<std::uint64_t> shares;
  for (const std::string& line : lines_starting(out, "hashrate: ")) shares.push_back(number_after(line, " shares="));
  return shares;
}

bool consecutive(const std::vector<std::uint64_t>& values) {
  // Empty and single-value lists pass. A repeated value fails, so retries must be merged before
  // the check.
  for (std::size_t i = 1; i < values.size(); ++i)
    if (values[i] != values[i - 1] + 1) return false;
  return true;
}

double seconds_between(const ReceivedRequest& earlier, const ReceivedRequest& later) {
  return std::chrono::duration<double>(later.received - earlier.received).count();
}

double seconds_between(Instant earlier, Instant later) {
  return std::chrono::duration<double>(later - earlier).count();
}

std::size_t received_after(const std::vector<ReceivedRequest>& requests, Instant t) {
  return static_cast<std::size_t>(
      std::count_if(requests.begin(), requests.end(), [&](const ReceivedRequest& r) { return r.received > t; }));
}

std::size_t received_between(const std::vector<ReceivedRequest>& requests, Instant from, Instant to) {
  return static_cast<std::size_t>(std::count_if(requests.begin(), requests.end(), [&](const ReceivedRequest& r) {
    return r.received > from && r.received < to;
  }));
}

bool ground_past(const TestServer& pool, Instant t) { return received_after(pool.requests_to("/pool/share"), t) >= 2; }

void HashrateWatch::see(const std::string& out) {
  const std::size_t lines = count_starting(out, "hashrate: ");
  // The count is compared with the lines already noted, so `out` must be the whole output so far,
  // not just the newest piece. Lines that appear together share one time: going from 2 to 4 adds
  // two equal entries.
  if (lines > seen_.size()) seen_.resize(lines, std::chrono::steady_clock::now());
}

std::optional<std::size_t> HashrateWatch::first_seen_after(Instant t) const {
  for (std::size_t i = 0; i < seen_.size(); ++i)
    if (seen_[i] > t) return i;
  return std::nullopt;
}

void expect_ground_at_pace(const std::vector<ReceivedRequest>& shares, Instant from, Instant to) {
  ASSERT_GE(received_after(shares, to), 1u) << "a share after the stretch closes its last gap";
  EXPECT_GE(received_between(shares, from, to), 1u) << "grinding went on";
  double within = 0, outside = 0;
  std::size_t outside_gaps = 0;
  for (std::size_t i = 1; i < shares.size(); ++i) {
    const double gap = seconds_between(shares[i - 1], shares[i]);
    // A gap belongs to the stretch when any part of it overlaps. With from=10, to=14 and shares at
    // 7, 9, 12, 15, 17, the gaps 9-12 and 12-15 are within (longest 3), while 7-9 and 15-17 are
    // outside (longest 2); the limit is then 2*2+1 = 5 and the check passes.
    if (shares[i].received > from && shares[i - 1].received < to) {
      within = std::max(within, gap);
    } else {
      outside = std::max(outside, gap);
      ++outside_gaps;
    }
  }
  ASSERT_GE(outside_gaps, 1u) << "no gap between shares outside the stretch to measure the pace by";
  EXPECT_LE(within, 2 * outside + 1.0) << "the longest gap between shares over " << seconds_between(from, to)
                                       << " s, against " << outside << " s outside it (" << outside_gaps << " gaps)";
}

// The exe link in /proc holds a resolved absolute path, so the given one is resolved too before
// they are compared. Throws if the file does not exist.
ChildMemory::ChildMemory(const std::string& exe) : exe_(std::filesystem::canonical(exe)) {}

bool ChildMemory::sample() {
  // The search repeats on each call until the child appears; after that its pid is kept.
  if (!pid_) pid_ = find_child();
  if (!pid_) return false;
  std::ifstream status("/proc/" + std::to_string(*pid_) + "/status");
  std::optional<long> rss, hwm;
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) rss = std::stol(line.substr(6));
    if (line.rfind("VmHWM:", 0) == 0) hwm = std::stol(line.substr(6));
  }
  // A process that has exited but is not yet reaped has no Vm lines. The call then fails and the
  // earlier readings stay.
  if (!rss || !hwm) return false;
  peak_rss_kib_ = std::max(peak_rss_kib_, *rss);
  // The kernel's figure is already a running peak, so the latest reading replaces the last.
  high_water_kib_ = hwm;
  ++samples_;
  return true;
}

std::optional<int> ChildMemory::find_child() const {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // One line, read through the stream: a process that ends meanwhile fails the read with ESRCH,
    // which the stream takes as a failed read (an iterator over its buffer would throw instead).
    std::ifstream stat(entry.path() / "stat");
    std::string text;
    std::getline(stat, text);
    // The process name sits in parentheses and may itself contain spaces or ")", so fields are
    // counted from the last one: "42 (a) b) S 7" gives state S and parent 7.
    const std::size_t after_name = text.rfind(')');
    if (after_name == std::string::npos) continue;
    std::istringstream fields(text.substr(after_name + 1));
    std::string state;
    int ppid = 0;
    fields >> state >> ppid;
    if (ppid != getpid()) continue;
    std::error_code error;
    // An unreadable link gives an empty path, which matches nothing. A forked child that has not
    // yet executed the miner still links to this program and is passed over.
    if (std::filesystem::read_symlink(entry.path() / "exe", error) == exe_) return std::stoi(name);
  }
  return std::nullopt;
}

std::string user_work_url(TestServer& server) {
  for (const ReceivedRequest& r : server.requests_to("/pool/work"))
    if (r.param("address") == kFaultAddress)
      return server.base_url() + "/pool/work?address=" + kFaultAddress + "&worker=faults&sig=" + r.param("sig");
  // Matches no real URL, so a comparison against it fails with a readable cause.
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
    // The text after the number keeps nonce 12 from matching 123. If no line matches, every submit
    // line is returned.
    if (line.find("nonce=" + std::to_string(nonce) + " attempt=") != std::string::npos) break;
  }
  return lines;
}

std::string with_nonce(std::string text, std::uint64_t nonce) {
  const std::size_t at = text.find("nonce=N");
  // Skips the six characters of "nonce=" so that only the N is replaced.
  if (at != std::string::npos) text.replace(at + 6, 1, std::to_string(nonce));
  return text;
}

void expect_transport_line(const std::string& line, const std::string& prefix, const std::string& suffix) {
  ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
  // Besides requiring text in between, this keeps the subtraction below from wrapping on a short
  // line.
  ASSERT_GE(line.size(), prefix.size() + suffix.size() + 1) << line;
  EXPECT_EQ(line.substr(line.size() - suffix.size()), suffix) << line;
}

void set_option(RunOptions& options, const std::string& name, const std::string& value) {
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
