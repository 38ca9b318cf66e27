// The host stand-in device against the BLAKE3-library reference (core/pow), through gpu_grind and
// through the wave function that exposes the kernel's steps.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/blake3_digest.h"
#include "core/hex.h"
#include "core/pow.h"
#include "gpu/gpu_grind.h"
#include "gpu/grind_host.h"
#include "gpu/launch_shape.h"

namespace miner {
namespace {

constexpr std::uint64_t kUntouchedNonce = 0xdeadbeefcafef00dULL;
constexpr std::uint64_t kMaxNonce = std::numeric_limits<std::uint64_t>::max();

Hash32 filled(std::uint8_t b) {
  Hash32 h;
  h.fill(b);
  return h;
}

Hash32 random_input(std::uint32_t seed) {
  std::mt19937 rng(seed);
  Hash32 h;
  for (auto& b : h) b = static_cast<std::uint8_t>(rng());
  return h;
}

// The big-endian 256-bit value one above h (h is never all 0xff here).
Hash32 plus_one(Hash32 h) {
  for (std::size_t i = h.size(); i-- > 0;)
    if (++h[i] != 0) break;
  return h;
}

std::array<std::uint32_t, 8> words_of(const Hash32& input) {
  std::array<std::uint32_t, 8> w;
  std::memcpy(w.data(), input.data(), input.size());
  return w;
}

// One gpu_grind call with sentinel outputs.
struct Grind {
  int rc;
  std::uint64_t nonce = kUntouchedNonce;
  Hash32 hash = filled(0xa5);
};

Grind grind(const Hash32& input, const Hash32& target, std::uint64_t start, std::uint32_t iters, std::uint32_t count,
            std::int32_t tpb = 128) {
  Grind g{};
  g.rc = gpu_grind(input.data(), target.data(), start, iters, count, tpb, &g.nonce, g.hash.data());
  return g;
}

void expect_untouched(const Grind& g) {
  EXPECT_EQ(g.nonce, kUntouchedNonce);
  EXPECT_EQ(g.hash, filled(0xa5));
}

// The reference's hashes of start_nonce, start_nonce + 1, ... (wrapping).
std::vector<Hash32> reference_hashes(const Hash32& input, std::uint64_t start, std::uint32_t iters, std::uint32_t n) {
  std::vector<Hash32> hashes;
  for (std::uint32_t g = 0; g < n; ++g) hashes.push_back(pow_hash(input, start + g, iters));
  return hashes;
}

std::uint32_t argmin(const std::vector<Hash32>& hashes) {
  return static_cast<std::uint32_t>(std::min_element(hashes.begin(), hashes.end()) - hashes.begin());
}

// A record whose every byte is set, so any write shows.
Found sentinel_record(std::uint32_t flag) {
  Found f;
  std::memset(&f, 0x5c, sizeof f);
  f.flag = flag;
  return f;
}

TEST(LaunchShapeTest, BlocksAndLimits) {
  struct Case {
    std::uint32_t count;
    std::int32_t tpb;
    std::uint32_t threads;
    std::uint64_t blocks;
    bool fits;
  };
  const Case cases[] = {
      {0, 128, 128, 0, true},
      {0, 4096, 4096, 0, true},  // nothing to launch, so nothing to refuse
      {1000, 256, 256, 4, true},
      {1000, 0, 128, 8, true},
      {1000, -7, 128, 8, true},
      {1000, std::numeric_limits<std::int32_t>::min(), 128, 8, true},
      {4294967295u, 128, 128, 33554432, true},  // would wrap to 0 blocks in 32 bits
      {4294967295u, 1024, 1024, 4194304, true},
      {4294967295u, 3, 3, 1431655765, true},
      {2147483647u, 1, 1, 2147483647, true},  // the grid's x limit exactly
      {2147483648u, 1, 1, 2147483648u, false},
      {4294967295u, 2, 2, 2147483648u, false},
      {1, 1024, 1024, 1, true},
      {1, 1025, 1025, 1, false},
      {1, std::numeric_limits<std::int32_t>::max(), 2147483647u, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.count) + "@" + std::to_string(c.tpb));
    EXPECT_EQ(gpu::block_size(c.tpb), c.threads);
    EXPECT_EQ(gpu::launch_blocks(c.count, c.tpb), c.blocks);
    EXPECT_EQ(gpu::launch_shape_fits(c.count, c.tpb), c.fits);
  }
}

TEST(HostDeviceTest, RefusesAGridTheDeviceCannotRun) {
  const std::pair<std::uint32_t, std::int32_t> shapes[] = {{1, 1025}, {2147483648u, 1}, {4294967295u, 2}};
  for (auto [count, tpb] : shapes) {
    testing::internal::CaptureStderr();
    const Grind g = grind(Hash32{}, filled(0xff), 0, 0, count, tpb);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "gpu_grind CUDA error: invalid configuration argument\n");
    EXPECT_EQ(g.rc, -1) << count << "@" << tpb;
    expect_untouched(g);
  }
}

TEST(HostDeviceTest, EmptyWaveDoesNothing) {
  const Grind g = grind(Hash32{}, filled(0xff), 0, 0, 0);
  EXPECT_EQ(g.rc, 0);
  expect_untouched(g);

  Found f = sentinel_record(0);
  const Found before = f;
  const auto w = words_of(Hash32{});
  EXPECT_EQ(gpu::grind_wave_host(f, w.data(), filled(0xff).data(), 0, 0, 0, 128), 0u);
  EXPECT_EQ(std::memcmp(&f, &before, sizeof f), 0);
}

TEST(HostDeviceTest, NoQualifyingNonceLeavesRecordAndOutputsUntouched) {
  const Hash32 input = random_input(1);
  const Grind g = grind(input, Hash32{}, 0, 1, 500);  // a zero target is met by nothing
  EXPECT_EQ(g.rc, 0);
  expect_untouched(g);

  Found f = sentinel_record(0);
  const Found before = f;
  const auto w = words_of(input);
  EXPECT_EQ(gpu::grind_wave_host(f, w.data(), Hash32{}.data(), 0, 1, 500, 64), 500u);
  EXPECT_EQ(std::memcmp(&f, &before, sizeof f), 0);
}

TEST(HostDeviceTest, FlagAlreadySetAtLaunchStopsEveryThread) {
  const auto w = words_of(random_input(2));
  for (std::uint32_t flag : {1u, 0x80000000u}) {
    Found f = sentinel_record(flag);
    const Found before = f;
    EXPECT_EQ(gpu::grind_wave_host(f, w.data(), filled(0xff).data(), 0, 1, 4096, 128), 0u);
    EXPECT_EQ(std::memcmp(&f, &before, sizeof f), 0);
  }
}

TEST(HostDeviceTest, TailOfTheLastBlockStaysIdle) {
  // 1000 nonces in blocks of 256: a grid of 1024 threads, of which 1000 hash.
  Found f = sentinel_record(0);
  const auto w = words_of(random_input(3));
  EXPECT_EQ(gpu::grind_wave_host(f, w.data(), Hash32{}.data(), 0, 0, 1000, 256), 1000u);

  // A window whose only qualifying nonce is a tail thread's: found with 1024, never with 1000.
  const Hash32 input = random_input(3);
  std::uint64_t start = 0;
  std::vector<Hash32> hashes;
  for (;; start += 1024) {
    ASSERT_LT(start, 1024u * 2000u);
    hashes = reference_hashes(input, start, 0, 1024);
    if (argmin(hashes) >= 1000) break;
  }
  const std::uint32_t m = argmin(hashes);
  const Hash32 target = plus_one(hashes[m]);
  const Grind g = grind(input, target, start, 0, 1000, 256);
  EXPECT_EQ(g.rc, 0);
  expect_untouched(g);
  const Grind full = grind(input, target, start, 0, 1024, 256);
  ASSERT_EQ(full.rc, 1);
  EXPECT_EQ(full.nonce, start + m);
  EXPECT_EQ(full.hash, hashes[m]);
}

// Targets ranked against the reference's hashes of the whole wave: the r smallest hashes are
// exactly the ones below the r-th smallest, so the claim must be one of those, with its own hash.
TEST(HostDeviceTest, ClaimsAgreeWithTheReference) {
  struct Case {
    std::uint32_t seed;
    std::uint64_t start;
    std::uint32_t iters;
    std::uint32_t count;
    std::int32_t tpb;
  };
  const Case cases[] = {
      {10, 0, 0, 1, 128},
      {11, 0, 3, 300, 128},
      {12, 123456789, 1, 777, 32},
      {13, 1ULL << 63, 2, 1000, 0},
      {14, kMaxNonce - 100, 1, 257, -1},
      {15, 42, 5, 64, 1},
      {16, 7, 0, 5000, 1024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("seed " + std::to_string(c.seed));
    const Hash32 input = random_input(c.seed);
    const std::vector<Hash32> hashes = reference_hashes(input, c.start, c.iters, c.count);
    std::vector<Hash32> sorted = hashes;
    std::sort(sorted.begin(), sorted.end());
    // The minimum itself as target: equal does not qualify, so nothing does.
    const Grind none = grind(input, sorted[0], c.start, c.iters, c.count, c.tpb);
    EXPECT_EQ(none.rc, 0);
    expect_untouched(none);
    // One above the minimum: exactly one nonce qualifies.
    const Grind one = grind(input, plus_one(sorted[0]), c.start, c.iters, c.count, c.tpb);
    ASSERT_EQ(one.rc, 1);
    EXPECT_EQ(one.nonce, c.start + argmin(hashes));
    EXPECT_EQ(one.hash, sorted[0]);
    for (std::size_t rank : {c.count / 8, c.count / 2, c.count - 1u}) {
      if (rank == 0) continue;
      const Grind g = grind(input, sorted[rank], c.start, c.iters, c.count, c.tpb);
      ASSERT_EQ(g.rc, 1) << rank;
      const std::uint64_t offset = g.nonce - c.start;
      ASSERT_LT(offset, c.count);
      EXPECT_EQ(g.hash, hashes[offset]);
      EXPECT_TRUE(meets_target(g.hash, sorted[rank])) << encode_hex(g.hash);
    }
  }
}

TEST(HostDeviceTest, ZeroItersGivesBlake3OfTheSeed) {
  for (std::uint32_t seed : {20u, 21u, 22u}) {
    const Hash32 input = random_input(seed);
    for (std::uint64_t nonce : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{0x0102030405060708}, kMaxNonce}) {
      std::vector<std::uint8_t> bytes(input.begin(), input.end());
      for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<std::uint8_t>(nonce >> (8 * i)));
      const Grind g = grind(input, filled(0xff), nonce, 0, 1);
      ASSERT_EQ(g.rc, 1);
      EXPECT_EQ(g.nonce, nonce);
      EXPECT_EQ(g.hash, blake3_of(bytes));
      EXPECT_EQ(grind(input, filled(0xff), nonce, 1, 1).hash, blake3_of(blake3_of(bytes)));
    }
  }
}

TEST(HostDeviceTest, AllFfTargetMakesOneConsistentClaim) {
  // Nearly every thread qualifies and many race for the record: the winner's nonce and hash must
  // still come from the same thread.
  const Hash32 input = random_input(30);
  for (int round = 0; round < 20; ++round) {
    const std::uint64_t start = 1000u * static_cast<std::uint64_t>(round);
    const Grind g = grind(input, filled(0xff), start, 2, 4096, round % 2 == 0 ? 128 : 1);
    ASSERT_EQ(g.rc, 1);
    ASSERT_GE(g.nonce, start);
    ASSERT_LT(g.nonce, start + 4096);
    EXPECT_EQ(pow_hash(input, g.nonce, 2), g.hash) << g.nonce;
  }
  Found f = sentinel_record(0);
  const auto w = words_of(input);
  const std::uint64_t chains = gpu::grind_wave_host(f, w.data(), filled(0xff).data(), 0, 2, 4096, 128);
  EXPECT_EQ(f.flag, 1u);
  EXPECT_EQ(f.padding, 0x5c5c5c5cu);  // never written
  EXPECT_GE(chains, 1u);
  EXPECT_LE(chains, 4096u);
  Hash32 stored;
  std::memcpy(stored.data(), f.hash, stored.size());
  EXPECT_EQ(pow_hash(input, f.nonce, 2), stored);
}

TEST(HostDeviceTest, NoncesWrapPast2To64) {
  // An input whose best nonce in the window lies after the wrap.
  std::uint32_t seed = 40;
  std::vector<Hash32> hashes;
  const std::uint64_t start = kMaxNonce - 63;
  for (;; ++seed) {
    ASSERT_LT(seed, 100u);
    hashes = reference_hashes(random_input(seed), start, 1, 128);
    if (argmin(hashes) >= 64) break;
  }
  const std::uint32_t m = argmin(hashes);
  const Grind g = grind(random_input(seed), plus_one(hashes[m]), start, 1, 128);
  ASSERT_EQ(g.rc, 1);
  EXPECT_EQ(g.nonce, std::uint64_t{m} - 64);
  EXPECT_EQ(g.hash, pow_hash(random_input(seed), m - 64, 1));
}

TEST(HostDeviceTest, FullChainKnownAnswer) {
  const Grind g = grind(Hash32{}, filled(0xff), 0, POW_ITERS, 1);
  ASSERT_EQ(g.rc, 1);
  EXPECT_EQ(g.nonce, 0u);
  EXPECT_EQ(encode_hex(g.hash), "a713dea125b1e8bf085776df4a201a2021745a72a324f3984a7d16083d691369");
}

}  // namespace
}  // namespace miner
