/*
 * Keeps counters per worker and address pair and renders them as text. Public methods take the
 * mutex and then go through one lookup, which yields the pair's record or the shared unlisted one.
 * Callers that must tell the two apart compare addresses with the unlisted record.
 */
#include "worker_stats.h"

#include "core/number_text.h"
#include "difficulty.h"

namespace miner::devpool {

// The caller must hold mutex_, which is not recursive. The returned reference survives later
// insertions, as std::map does not move its elements.
WorkerRecord& WorkerStats::record(const std::string& worker, const std::string& address, Clock::Instant now,
                                  bool start) {
  const auto key = std::make_pair(worker, address);
  if (const auto it = workers_.find(key); it != workers_.end()) return it->second;
  // A full map still serves the workers it has, since the lookup above comes first.
  if (!start || workers_.size() >= kMaxWorkerRecords) return unlisted_;
  WorkerRecord& r = workers_[key];
  r.first_seen = now;
  return r;
}

bool WorkerStats::seen(const std::string& worker, const std::string& address, Clock::Instant now) {
  std::lock_guard lock(mutex_);
  // Must be read before record(), which may insert the pair; when there is no room the result
  // stays false on every call.
  const bool known = workers_.count({worker, address}) != 0;
  return !known && &record(worker, address, now) != &unlisted_;
}

void WorkerStats::share_accepted(const std::string& worker, const std::string& address, Clock::Instant now) {
  std::lock_guard lock(mutex_);
  ++record(worker, address, now).shares;
}

void WorkerStats::block_accepted(const std::string& worker, const std::string& address, Clock::Instant now) {
  std::lock_guard lock(mutex_);
  ++record(worker, address, now).blocks;
}

void WorkerStats::rejected(const std::string& worker, const std::string& address, Sender sender, Clock::Instant now) {
  std::lock_guard lock(mutex_);
  if (sender == Sender::Unverified) {
    ++unlisted_.rejected;
  } else {
    // Only Node may start a record here; a Signed sender without one is counted as unlisted.
    ++record(worker, address, now, sender == Sender::Node).rejected;
  }
}

void WorkerStats::heartbeat(const std::string& worker, const std::string& address, std::uint64_t hashrate,
                            Clock::Instant now) {
  std::lock_guard lock(mutex_);
  WorkerRecord& r = record(worker, address, now);
  // A rate belongs to one worker, so the shared record takes none.
  if (&r != &unlisted_) r.reported_hashrate = hashrate;
}

std::vector<std::string> WorkerStats::summary_lines(Clock::Instant now) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> lines;
  for (const auto& [key, r] : workers_) {
    const double elapsed = std::chrono::duration<double>(now - r.first_seen).count();
    const double hits = static_cast<double>(r.shares + r.blocks);
    // With 10 share bits, 3 shares and 1 block over 8 seconds give 4 * 1024 / 8 = 512.0; the guard
    // avoids dividing by zero when the record was started at `now`.
    const double rate = elapsed > 0 ? hits * nonces_per_hit(share_bits_) / elapsed : 0.0;
    std::string line =
        "worker=" + key.first + " addr=" + key.second.substr(0, kAddressLabelLength) +
        " shares=" + std::to_string(r.shares) + " rejected=" + std::to_string(r.rejected) +
        " blocks=" + std::to_string(r.blocks) + " share_hashrate=" + format_rate(rate) +
        " H/s reported=" + (r.reported_hashrate ? std::to_string(*r.reported_hashrate) : std::string("-")) + " H/s";
    lines.push_back(std::move(line));
  }
  const WorkerRecord& u = unlisted_;
  if (u.shares + u.rejected + u.blocks > 0)
    lines.push_back("unlisted shares=" + std::to_string(u.shares) + " rejected=" + std::to_string(u.rejected) +
                    " blocks=" + std::to_string(u.blocks));
  return lines;
}

std::string format_rate(double rate) { return fixed_text(rate, 1); }

}  // namespace miner::devpool
