/*
 * Keeps a chain of mining templates in which every new tip is derived from the one before. The
 * constructor makes the first tip, so the list is never empty and its front is the current one.
 * Advancing builds a tip, drops old ones with their claims and wakes the long-polls, all under one
 * mutex. Submitted results are matched by find() against the remembered templates, while claim()
 * and release() track which nonces are taken.
 */
#include "chain.h"

#include <array>

#include "core/batch_hash.h"
#include "core/blake3_digest.h"
#include "core/hex.h"
#include "core/json_write.h"
#include "core/pow.h"
#include "util/clock.h"

namespace miner::devpool {
namespace {

std::string work_document(std::uint64_t height, const Hash32& block_target, const Hash32* share_target,
                          const Batch& batch) {
  std::string out = "{\"height\":";
  append_u64(out, height);
  out += ",\"target\":\"" + encode_hex(block_target) + "\"";
  // A null share target leaves the field out altogether, which is the only difference between the
  // node and pool documents.
  if (share_target) out += ",\"share_target\":\"" + encode_hex(*share_target) + "\"";
  out += ",\"batch\":";
  write_batch(out, batch);
  out += "}";
  return out;
}

// The header hash a tip builds on: the previous tip's mining input and height, and the solved
// extension when the previous tip ended with our block (otherwise someone else's block ended it).
Hash32 next_header_hash(const Tip& previous, const std::optional<Extension>& block) {
  Blake3 hasher;
  hasher.update(previous.mining_input);
  // Height fills bytes 0 to 7 and nonce bytes 8 to 15, lowest byte first: height 258 starts 02 01
  // 00. The fixed order keeps the hash the same on every machine.
  std::array<std::uint8_t, 16> numbers{};
  const std::uint64_t nonce = block ? block->nonce : 0;
  for (int i = 0; i < 8; ++i) {
    numbers[i] = static_cast<std::uint8_t>(previous.height >> (8 * i));
    numbers[8 + i] = static_cast<std::uint8_t>(nonce >> (8 * i));
  }
  hasher.update(numbers);
  // Without a block the nonce is hashed as 0, so the final hash is also what tells a block solved
  // with nonce 0 from no block.
  if (block) hasher.update(block->final_hash);
  return hasher.finalize();
}

Batch without_extension(Batch batch) {
  batch.extension = Extension{};
  return batch;
}

}  // namespace

Chain::Chain(const ChainSettings& settings, std::uint64_t timestamp) : settings_(settings) {
  TipHeader header;
  header.height = settings.start_height;
  header.timestamp = timestamp;
  header.target = settings.block_target;
  static constexpr std::string_view kGenesis = "devpool genesis";
  // The first tip has no predecessor, so a fixed text stands in for it; the same settings and
  // timestamp give the same starting header.
  header.prev_header_hash = blake3_of({reinterpret_cast<const std::uint8_t*>(kGenesis.data()), kGenesis.size()});
  header.prev_corvane = blake3_of(header.prev_header_hash);
  tips_.push_front(make_tip(settings.start_height, header));
}

// Reads only settings_, so it needs no lock of its own. The mining input is computed from the
// finished batch, and both documents are written once here so that requests can share them.
std::shared_ptr<const Tip> Chain::make_tip(std::uint64_t height, const TipHeader& header) const {
  auto tip = std::make_shared<Tip>();
  tip->height = height;
  tip->batch = generate_template(settings_.shape, header);
  const Hash32 chaining = batch_chaining_value(tip->batch);
  tip->mining_input = compute_mining_input(tip->batch.prev_header_hash, chaining, tip->batch.state_root,
                                           tip->batch.timestamp, tip->batch.target);
  tip->pool_work = work_document(height, settings_.block_target, &settings_.share_target, tip->batch);
  tip->node_work = work_document(height, settings_.block_target, nullptr, tip->batch);
  return tip;
}

std::shared_ptr<const Tip> Chain::tip() const {
  std::lock_guard lock(mutex_);
  return tips_.front();
}

std::shared_ptr<const Tip> Chain::advance(std::uint64_t timestamp, const std::optional<Extension>& block) {
  std::lock_guard lock(mutex_);
  return advance_locked(timestamp, block);
}

std::shared_ptr<const Tip> Chain::advance_after_block(std::uint64_t height, const Extension& block,
                                                      std::uint64_t timestamp) {
  std::lock_guard lock(mutex_);
  // The height check and the advance share one lock. If two blocks for height 10 arrive together,
  // the first moves the tip to 11 and the second gets null.
  if (tips_.front()->height != height) return nullptr;
  return advance_locked(timestamp, block);
}

// The caller must hold mutex_, which is not recursive; locking it again here would deadlock.
std::shared_ptr<const Tip> Chain::advance_locked(std::uint64_t timestamp, const std::optional<Extension>& block) {
  const Tip& previous = *tips_.front();
  TipHeader header;
  header.height = previous.height + 1;
  header.timestamp = timestamp;
  header.target = settings_.block_target;
  header.prev_header_hash = next_header_hash(previous, block);
  header.prev_corvane = batch_chaining_value(previous.batch);
  tips_.push_front(make_tip(header.height, header));
  if (tips_.size() > kRememberedTips) tips_.pop_back();
  // Claims are kept only for heights still remembered. Starting at height 1, adding tip 65 drops
  // tip 1, the oldest is then 2, and claims below 2 go.
  claims_.erase(claims_.begin(), claims_.lower_bound(tips_.back()->height));
  tip_changed_.notify_all();
  return tips_.front();
}

Chain::Lookup Chain::find(const Batch& solved) const {
  // Stored templates have a zero extension, so the solved one must be cleared before comparing.
  // The copy is made before locking to keep the lock short.
  const Batch bare = without_extension(solved);
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < tips_.size(); ++i) {
    if (tips_[i]->batch == bare) return {i == 0 ? Match::Current : Match::Stale, tips_[i]};
  }
  return {};
}

bool Chain::claim(std::uint64_t height, std::uint64_t nonce) {
  std::lock_guard lock(mutex_);
  // insert() reports false for a nonce already in the set, so of two equal submissions only one
  // wins. Looking up and inserting under one lock leaves no gap between them.
  return claims_[height].insert(nonce).second;
}

void Chain::release(std::uint64_t height, std::uint64_t nonce) {
  std::lock_guard lock(mutex_);
  // Looks the height up with find(), as indexing would create an empty entry for a height already
  // dropped.
  if (auto it = claims_.find(height); it != claims_.end()) it->second.erase(nonce);
}

std::uint64_t Chain::wait_while_height(std::uint64_t height, std::chrono::milliseconds max_wait) {
  // A deadline rather than wait_for, which would overflow adding a huge hold to the clock.
  const auto deadline = saturating_add(std::chrono::steady_clock::now(), max_wait);
  std::unique_lock lock(mutex_);
  // The condition is tested before waiting and after each wake-up, so a tip that changed earlier
  // returns at once and a spurious wake-up does not end the wait. On a timeout or stop the
  // returned height may equal the one passed in.
  tip_changed_.wait_until(lock, deadline, [&] { return stopped_ || tips_.front()->height != height; });
  return tips_.front()->height;
}

void Chain::stop() {
  std::lock_guard lock(mutex_);
  // Nothing clears this flag, so later waits return immediately too. It is set under the mutex so
  // that a waiter cannot miss it between its test and its sleep.
  stopped_ = true;
  tip_changed_.notify_all();
}

}  // namespace miner::devpool
