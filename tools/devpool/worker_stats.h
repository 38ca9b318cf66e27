// What each worker has done: results accepted and rejected, blocks, heartbeats. A worker is a
// worker name together with the address it works for, so fee jobs show up on their own line.
// Records stay few whatever clients send: only a sender with a valid signature gets a record,
// from its first signed work fetch, heartbeat or accepted result, and only the first
// kMaxWorkerRecords workers do; what the others do is counted together, unlisted.
// Thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/clock.h"

namespace miner::devpool {

struct WorkerRecord {
  Clock::Instant first_seen{};
  std::uint64_t shares = 0;                        // accepted shares
  std::uint64_t rejected = 0;                      // rejected shares and blocks
  std::uint64_t blocks = 0;                        // accepted blocks
  std::optional<std::uint64_t> reported_hashrate;  // from the last heartbeat
};

// Summary lines show this many leading hex characters of an address.
inline constexpr std::size_t kAddressLabelLength = 12;
// Workers with a record of their own.
inline constexpr std::size_t kMaxWorkerRecords = 1024;

// Who a rejected result came from.
enum class Sender {
  Unverified,  // no valid signature: never gets a record
  Signed,      // a valid signature: counted on its record if it has one
  Node,        // the node's own submissions: always its record
};

class WorkerStats {
 public:
  // `share_bits`: the share difficulty, for the hashrate that accepted results imply.
  explicit WorkerStats(unsigned share_bits) : share_bits_(share_bits) {}

  // `worker` and `address` as shown; the signed calls below start a record when there is room.
  // Records that the worker was seen at `now`; true the first time (when it gets its record).
  bool seen(const std::string& worker, const std::string& address, Clock::Instant now);
  void share_accepted(const std::string& worker, const std::string& address, Clock::Instant now);
  void block_accepted(const std::string& worker, const std::string& address, Clock::Instant now);
  void rejected(const std::string& worker, const std::string& address, Sender sender, Clock::Instant now);
  void heartbeat(const std::string& worker, const std::string& address, std::uint64_t hashrate, Clock::Instant now);

  // One summary line per worker, in name order (A: the address's first kAddressLabelLength characters):
  // "worker=W addr=A shares=S rejected=R blocks=B share_hashrate=X H/s reported=Y H/s".
  // The share hashrate is (shares + blocks) * 2^share_bits / seconds since the worker was first
  // seen, since every accepted share and block met the share target; a block counts because it is
  // sent in place of its share. "reported" is the last heartbeat's rate, "-" before the first one.
  // Then, once anything was counted unlisted, "unlisted shares=S rejected=R blocks=B".
  std::vector<std::string> summary_lines(Clock::Instant now) const;

 private:
  // The worker's record, started at `now` when `start` and there is room; else the unlisted one.
  WorkerRecord& record(const std::string& worker, const std::string& address, Clock::Instant now, bool start = true);

  unsigned share_bits_;
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, WorkerRecord> workers_;
  WorkerRecord unlisted_;
};

// Rate with one decimal, "8.3".
std::string format_rate(double rate);

}  // namespace miner::devpool
