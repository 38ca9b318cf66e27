// A devpool service over a fake clock and a recording console, with a signing key of its own,
// and helpers that build results the way the miner does (its own body writers and signer).
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "core/batch.h"
#include "core/pow.h"
#include "devpool.h"
#include "difficulty.h"
#include "net/request_bodies.h"
#include "net/signature.h"
#include "support/served_devpool.h"
#include "util/clock.h"
#include "util/console.h"

namespace miner::test {

inline constexpr std::array<std::uint8_t, 32> kSeed = {0x4c, 0xcd, 0x08, 0x9b, 0x28, 0xff, 0x96, 0xda, 0x9d, 0xb6, 0xc3,
                                                       0x46, 0xec, 0x11, 0x4e, 0x0f, 0x5b, 0x8a, 0x31, 0x9f, 0x35, 0xab,
                                                       0xa6, 0x24, 0xda, 0x8c, 0xf6, 0xed, 0x4f, 0xb8, 0xa6, 0xfb};
inline constexpr std::array<std::uint8_t, 17> kDomain = {'D', 'E', 'V', 'P', 'O', 'O', 'L', '_', 'T',
                                                         'E', 'S', 'T', '_', 'S', 'I', 'G', '1'};
inline const PoolSigner kSigner{kSeed, kDomain};
inline const std::string kAddr = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
inline const std::string kOtherAddr = "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100";

inline devpool::DevpoolConfig test_config(unsigned block_bits, unsigned share_bits) {
  devpool::DevpoolConfig c = devpool_config(block_bits, share_bits);
  c.longpoll_hold = std::chrono::milliseconds(200);
  return c;
}

class DevpoolTest : public ::testing::Test {
 protected:
  // Blocks need one bit and shares none: every nonce is a share, about every second one a block.
  void make_pool(devpool::DevpoolConfig config = test_config(1, 0)) {
    config_ = config;
    pool_ = std::make_unique<devpool::Devpool>(config_, *devpool::PoolKey::from_seed(kSeed, kDomain), clock_, console_);
  }
  void SetUp() override { make_pool(); }

  devpool::Devpool& pool() { return *pool_; }
  std::shared_ptr<const devpool::Tip> tip() { return pool_->chain().tip(); }

  // pow_hash of `nonce` on `t`, each computed once per test.
  Hash32 hash_of(const devpool::Tip& t, std::uint64_t nonce) {
    auto key = std::make_pair(t.height, nonce);
    auto it = hashes_.find(key);
    if (it == hashes_.end()) it = hashes_.emplace(key, pow_hash(t.mining_input, nonce, POW_ITERS)).first;
    return it->second;
  }

  // The template of `t` with `nonce` and its true hash in the extension.
  Batch solved(const devpool::Tip& t, std::uint64_t nonce) {
    Batch b = t.batch;
    b.extension = {nonce, hash_of(t, nonce)};
    return b;
  }

  // The first nonce from `from` whose hash meets the block target of the pool (or misses it).
  std::uint64_t block_nonce(const devpool::Tip& t, bool meets = true, std::uint64_t from = 0) {
    for (std::uint64_t n = from;; ++n)
      if (meets_target(hash_of(t, n), pool_->chain().block_target()) == meets) return n;
  }

  static std::string body(const Batch& b, const std::string& addr = kAddr, const std::string& worker = "rig1") {
    return submission_body(b, addr, sign_pool_address(addr, kSigner), worker);
  }

  bool printed(const std::string& fragment) const {
    for (const auto& line : console_.lines)
      if (line.text.find(fragment) != std::string::npos) return true;
    return false;
  }

  FakeClock clock_;
  RecordingConsole console_;
  devpool::DevpoolConfig config_;
  std::unique_ptr<devpool::Devpool> pool_;
  std::map<std::pair<std::uint64_t, std::uint64_t>, Hash32> hashes_;
};

}  // namespace miner::test
