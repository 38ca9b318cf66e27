// Runs the built miner against a TestPool: work documents, cells of pool state, signature checks.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "core/batch.h"
#include "support/test_pool.h"

namespace miner::test {

Hash32 filled(std::uint8_t byte);

// A batch template with one transaction of each kind and a coinbase output.
Batch template_batch(std::uint64_t height);

std::string work_document(std::uint64_t height, const Hash32& block_target, const Hash32& share_target,
                          const Batch& batch);

// The mining input the miner must derive from `batch`.
Hash32 mining_input_of(const Batch& batch);

// True when `sig_hex` is the build's Ed25519 signature of domain + the 32 bytes of `address_hex`.
bool signature_verifies(const std::string& address_hex, const std::string& sig_hex);

// A pool with a current height that serves work, holds long-polls briefly, takes shares,
// heartbeats and blocks (each accepted block moves the tip).
class MiningPool {
 public:
  explicit MiningPool(Hash32 block_target, Hash32 share_target, int port = 0);

  TestPool& server() { return pool_; }
  std::string base_url() const { return pool_.base_url(); }
  std::uint64_t height() const { return height_.load(); }
  void set_height(std::uint64_t h) { height_.store(h); }
  Batch batch_at(std::uint64_t height) const { return template_batch(height); }
  Hash32 share_target() const { return share_target_; }

 private:
  PoolReply answer(const PoolRequest& request);

  TestPool pool_;
  Hash32 block_target_, share_target_;
  std::atomic<std::uint64_t> height_{5};
};

}  // namespace miner::test
