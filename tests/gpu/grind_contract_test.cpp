// gpu_grind's contract, the same for every device and every kernel variant: linked once against
// the host stand-in and, in a CUDA tree, once against the CUDA module, and run once per kernel
// number the build has. The reference is the BLAKE3-library pow_hash.
#include <string>

#include "core/blake3_digest.h"
#include "core/hex.h"
#include "core/pow_known_answers.h"
#include "tests/gpu/grind_support.h"

namespace miner::test {
namespace {

// The parameter is the kernel number every wave of the test runs.
class GrindContractTest : public testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    if (!device_runs_here()) GTEST_SKIP() << "no NVIDIA driver on this machine: the CUDA device cannot grind here";
    ASSERT_EQ(gpu_select_kernel(GetParam()), 0);
  }
  void TearDown() override { gpu_select_kernel(GPU_KERNEL_DEFAULT); }
};

TEST_P(GrindContractTest, RefusesAGridTheDeviceCannotRun) {
  const std::pair<std::uint32_t, std::int32_t> shapes[] = {{1, 1025}, {2147483648u, 1}, {4294967295u, 2}};
  for (auto [count, tpb] : shapes) {
    testing::internal::CaptureStderr();
    const Grind g = grind(Hash32{}, filled_hash(0xff), 0, 0, count, tpb);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "gpu_grind CUDA error: invalid configuration argument\n");
    EXPECT_EQ(g.rc, -1) << count << "@" << tpb;
    expect_untouched(g);
  }
}

TEST_P(GrindContractTest, EmptyWaveFindsNothing) {
  for (std::int32_t tpb : {128, 4096}) {
    const Grind g = grind(Hash32{}, filled_hash(0xff), 0, 0, 0, tpb);
    EXPECT_EQ(g.rc, 0);
    expect_untouched(g);
  }
}

TEST_P(GrindContractTest, NoQualifyingNonceLeavesOutputsUntouched) {
  const Grind g = grind(random_input(1), Hash32{}, 0, 1, 500);  // a zero target is met by nothing
  EXPECT_EQ(g.rc, 0);
  expect_untouched(g);
}

TEST_P(GrindContractTest, TailOfTheLastBlockIsNotGround) {
  // A window whose only qualifying nonce is thread 1000 or later of a 1024-thread grid: found
  // with count 1024, never with count 1000 (4 blocks of 256 either way).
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
TEST_P(GrindContractTest, ClaimsAgreeWithTheReference) {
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
    // The minimum itself as target: a hash equal to the target does not qualify, so none does.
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

TEST_P(GrindContractTest, ZeroItersGivesBlake3OfTheSeed) {
  for (std::uint32_t seed : {20u, 21u, 22u}) {
    const Hash32 input = random_input(seed);
    for (std::uint64_t nonce : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{0x0102030405060708}, kMaxNonce}) {
      std::vector<std::uint8_t> bytes(input.begin(), input.end());
      for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<std::uint8_t>(nonce >> (8 * i)));
      const Grind g = grind(input, filled_hash(0xff), nonce, 0, 1);
      ASSERT_EQ(g.rc, 1);
      EXPECT_EQ(g.nonce, nonce);
      EXPECT_EQ(g.hash, blake3_of(bytes));
      EXPECT_EQ(grind(input, filled_hash(0xff), nonce, 1, 1).hash, blake3_of(blake3_of(bytes)));
    }
  }
}

TEST_P(GrindContractTest, AllFfTargetMakesOneConsistentClaim) {
  // Nearly every thread qualifies and many race for the record: the winner's nonce and hash must
  // still come from the same thread.
  const Hash32 input = random_input(30);
  for (int round = 0; round < 20; ++round) {
    const std::uint64_t start = 1000u * static_cast<std::uint64_t>(round);
    const Grind g = grind(input, filled_hash(0xff), start, 2, 4096, round % 2 == 0 ? 128 : 1);
    ASSERT_EQ(g.rc, 1);
    ASSERT_GE(g.nonce, start);
    ASSERT_LT(g.nonce, start + 4096);
    EXPECT_EQ(pow_hash(input, g.nonce, 2), g.hash) << g.nonce;
  }
}

TEST_P(GrindContractTest, NoncesWrapPast2To64) {
  // An input whose best nonce in the window lies after the wrap.
  const std::uint64_t start = kMaxNonce - 63;
  std::uint32_t seed = 40;
  std::vector<Hash32> hashes;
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

TEST_P(GrindContractTest, KnownAnswers) {
  for (const PowKnownAnswer& a : kPowKnownAnswers) {
    SCOPED_TRACE(std::string(a.input_name) + " " + std::to_string(a.nonce) + "/" + std::to_string(a.iters));
    const Grind g = grind(a.input, filled_hash(0xff), a.nonce, a.iters, 1);
    ASSERT_EQ(g.rc, 1);
    EXPECT_EQ(g.nonce, a.nonce);
    EXPECT_EQ(encode_hex(g.hash), a.hash_hex);
  }
}

INSTANTIATE_TEST_SUITE_P(Kernels, GrindContractTest, testing::Range(0, gpu_kernel_count()),
                         [](const testing::TestParamInfo<int>& info) {
                           return std::to_string(info.param) + "_" + gpu_kernel_name(info.param);
                         });

TEST(KernelSelectionTest, NamesEveryNumberAndRefusesOthers) {
  ASSERT_EQ(gpu_kernel_count(), 4);
  EXPECT_STREQ(gpu_kernel_name(GPU_KERNEL_DEFAULT), "default");
  EXPECT_STREQ(gpu_kernel_name(GPU_KERNEL_PLAIN), "plain");
  EXPECT_STREQ(gpu_kernel_name(GPU_KERNEL_IMAD), "imad");
  EXPECT_STREQ(gpu_kernel_name(GPU_KERNEL_IMAD7), "imad7");
  for (int unknown : {-1, 4, 1000, std::numeric_limits<int>::min()}) {
    EXPECT_EQ(gpu_kernel_name(unknown), nullptr) << unknown;
    EXPECT_EQ(gpu_select_kernel(unknown), -1) << unknown;
  }
}

}  // namespace
}  // namespace miner::test
