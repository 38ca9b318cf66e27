#include "worker_stats.h"

#include "core/number_text.h"
#include "difficulty.h"

namespace miner::devpool {

WorkerRecord& WorkerStats::record(const std::string& worker, const std::string& address, Clock::Instant now) {
  auto [it, inserted] = workers_.try_emplace({worker, address});
  if (inserted) it->second.first_seen = now;
  return it->second;
}

bool WorkerStats::seen(const std::string& worker, const std::string& address, Clock::Instant now) {
  std::lock_guard lock(mutex_);
  const bool known = workers_.count({worker, address}) != 0;
  record(worker, address, now);
  return !known;
}

void WorkerStats::share_accepted(const std::string& worker, const std::string& address, Clock::Instant now) {
  std::lock_guard lock(mutex_);
  ++record(worker, address, now).shares;
}

void WorkerStats::block_accepted(const std::string& worker, const std::string& address, Clock::Instant now) {
  std::lock_guard lock(mutex_);
  ++record(worker, address, now).blocks;
}

void WorkerStats::rejected(const std::string& worker, const std::string& address, Clock::Instant now) {
  std::lock_guard lock(mutex_);
  ++record(worker, address, now).rejected;
}

void WorkerStats::heartbeat(const std::string& worker, const std::string& address, std::uint64_t hashrate,
                            Clock::Instant now) {
  std::lock_guard lock(mutex_);
  record(worker, address, now).reported_hashrate = hashrate;
}

std::vector<std::string> WorkerStats::summary_lines(Clock::Instant now) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> lines;
  for (const auto& [key, r] : workers_) {
    const double elapsed = std::chrono::duration<double>(now - r.first_seen).count();
    const double hits = static_cast<double>(r.shares + r.blocks);
    const double rate = elapsed > 0 ? hits * nonces_per_hit(share_bits_) / elapsed : 0.0;
    std::string line =
        "worker=" + key.first + " addr=" + key.second.substr(0, kAddressLabelLength) +
        " shares=" + std::to_string(r.shares) + " rejected=" + std::to_string(r.rejected) +
        " blocks=" + std::to_string(r.blocks) + " share_hashrate=" + format_rate(rate) +
        " H/s reported=" + (r.reported_hashrate ? std::to_string(*r.reported_hashrate) : std::string("-")) + " H/s";
    lines.push_back(std::move(line));
  }
  return lines;
}

std::string printable_label(std::string_view text) {
  std::string out;
  for (char c : text.substr(0, 64)) out += (c >= 0x20 && c < 0x7f) ? c : '?';
  return out;
}

std::string format_rate(double rate) { return fixed_text(rate, 1); }

}  // namespace miner::devpool
