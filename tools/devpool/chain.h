// The devpool's chain: the current tip with its template, the recent tips that make a result
// stale, the (height, nonce) pairs already taken, and the long-poll wait for a new tip.
// Thread-safe: HTTP handlers and the timer call it at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "core/batch.h"
#include "core/types.h"
#include "template_gen.h"

namespace miner::devpool {

// One tip: immutable once made, shared with every request that works on it.
struct Tip {
  std::uint64_t height = 0;
  Batch batch;            // the template; its extension is all zero
  Hash32 mining_input{};  // of the template, computed once
  std::string pool_work;  // the work document for /pool/work, with share_target
  std::string node_work;  // the work document for /api/work, without share_target
};

struct ChainSettings {
  TemplateShape shape;
  Hash32 block_target{};
  Hash32 share_target{};
  std::uint64_t start_height = 1;
};

class Chain {
 public:
  // How many tips back a result still counts as stale rather than unknown.
  static constexpr std::size_t kRememberedTips = 64;

  Chain(const ChainSettings& settings, std::uint64_t timestamp);

  std::shared_ptr<const Tip> tip() const;
  const Hash32& block_target() const { return settings_.block_target; }
  const Hash32& share_target() const { return settings_.share_target; }

  // A new tip on top of the current one, made at `timestamp` (UNIX seconds). `block` is the
  // solved extension when an accepted block ended the old tip. Wakes every long-poll.
  std::shared_ptr<const Tip> advance(std::uint64_t timestamp, const std::optional<Extension>& block = std::nullopt);
  // advance() on behalf of a block of `height`, only if that is still the current tip; null
  // when the tip has moved on since.
  std::shared_ptr<const Tip> advance_after_block(std::uint64_t height, const Extension& block, std::uint64_t timestamp);

  enum class Match { Current, Stale, Unknown };
  struct Lookup {
    Match match = Match::Unknown;
    std::shared_ptr<const Tip> tip;  // the tip the batch belongs to, when known
  };
  // Which tip's template `solved` is, comparing everything but the extension.
  Lookup find(const Batch& solved) const;

  // Takes (height, nonce) for a result under verification; false when it is already taken.
  bool claim(std::uint64_t height, std::uint64_t nonce);
  // Gives a claim back after the result failed verification.
  void release(std::uint64_t height, std::uint64_t nonce);

  // Waits while the tip height equals `height`, at most `max_wait` or until stop(); returns the
  // current height.
  std::uint64_t wait_while_height(std::uint64_t height, std::chrono::milliseconds max_wait);
  // Releases every waiting long-poll for good.
  void stop();

 private:
  std::shared_ptr<const Tip> make_tip(std::uint64_t height, const TipHeader& header) const;
  std::shared_ptr<const Tip> advance_locked(std::uint64_t timestamp, const std::optional<Extension>& block);

  ChainSettings settings_;
  mutable std::mutex mutex_;
  std::condition_variable tip_changed_;
  std::deque<std::shared_ptr<const Tip>> tips_;  // newest first
  std::map<std::uint64_t, std::set<std::uint64_t>> claims_;
  bool stopped_ = false;
};

}  // namespace miner::devpool
