// gpu_grind_counted's contract, the same for every device and every kernel variant: the claims of
// gpu_grind, the count of chains ground, and the abort flag. Linked against the host stand-in and,
// in a CUDA tree, against the CUDA module, and run once per kernel number the build has (the
// counted wave is the one mining runs). The abort flag is the module's own, so each test leaves it
// cleared.
#include <chrono>
#include <string>
#include <thread>

#include "core/hex.h"
#include "core/pow_known_answers.h"
#include "tests/gpu/grind_support.h"

namespace miner::test {
namespace {

inline constexpr std::uint64_t kUntouchedGround = 0x6e6f7420736574ULL;

struct Counted {
  int rc = 0;
  std::uint64_t nonce = kUntouchedNonce;
  Hash32 hash = filled_hash(0xa5);
  std::uint64_t ground = kUntouchedGround;
};

Counted grind_counted(const Hash32& input, const Hash32& target, std::uint64_t start, std::uint32_t iters,
                      std::uint32_t count, std::int32_t tpb = 128, bool abortable = false) {
  Counted c;
  c.rc = gpu_grind_counted(input.data(), target.data(), start, iters, count, tpb, abortable ? 1 : 0, &c.nonce,
                           c.hash.data(), &c.ground);
  return c;
}

void expect_no_claim(const Counted& c) {
  EXPECT_EQ(c.nonce, kUntouchedNonce);
  EXPECT_EQ(c.hash, filled_hash(0xa5));
}

// The parameter is the kernel number every wave of the test runs, gpu_grind's waves included.
class GrindCountedContractTest : public testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    if (!device_runs_here()) GTEST_SKIP() << "no NVIDIA driver on this machine: the CUDA device cannot grind here";
    ASSERT_EQ(gpu_select_kernel(GetParam()), 0);
    gpu_abort_clear();
  }
  void TearDown() override {
    gpu_abort_clear();
    gpu_select_kernel(GPU_KERNEL_DEFAULT);
  }
};

TEST_P(GrindCountedContractTest, RefusesAGridTheDeviceCannotRun) {
  for (auto [count, tpb] : {std::pair<std::uint32_t, std::int32_t>{1, 1025}, {2147483648u, 1}}) {
    testing::internal::CaptureStderr();
    const Counted c = grind_counted(Hash32{}, filled_hash(0xff), 0, 0, count, tpb);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "gpu_grind CUDA error: invalid configuration argument\n");
    EXPECT_EQ(c.rc, -1);
    EXPECT_EQ(c.ground, kUntouchedGround);
    expect_no_claim(c);
  }
}

// Without a find every nonce below `count` is ground, the idle tail of the last block not counted.
TEST_P(GrindCountedContractTest, WithoutAFindEveryNonceIsGround) {
  struct Case {
    std::uint32_t count;
    std::int32_t tpb;
  };
  for (const Case& c : {Case{0, 128}, Case{1, 128}, Case{1000, 256}, Case{777, 32}, Case{5000, 1024}}) {
    for (bool abortable : {false, true}) {
      const Counted g = grind_counted(random_input(1), Hash32{}, 0, 1, c.count, c.tpb, abortable);
      EXPECT_EQ(g.rc, 0) << c.count << "@" << c.tpb;
      EXPECT_EQ(g.ground, c.count) << c.count << "@" << c.tpb;
      expect_no_claim(g);
    }
  }
}

// One qualifying nonce, so one possible claim: the same as gpu_grind's. Chain lengths around the
// abort slice (4096 re-hashes) check that slicing the chain leaves its hash as it was.
TEST_P(GrindCountedContractTest, ClaimsTheNonceGpuGrindClaims) {
  struct Case {
    std::uint32_t seed;
    std::uint64_t start;
    std::uint32_t iters;
    std::uint32_t count;
    std::int32_t tpb;
  };
  const Case cases[] = {{50, 0, 0, 300, 128}, {51, kMaxNonce - 20, 2, 64, 16},
                        {52, 99, 4095, 8, 4}, {53, 1u << 20, 4096, 8, 8},
                        {54, 5, 4097, 6, 2},  {55, 17, 8193, 4, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE("seed " + std::to_string(c.seed));
    const Hash32 input = random_input(c.seed);
    const std::vector<Hash32> hashes = reference_hashes(input, c.start, c.iters, c.count);
    const std::uint32_t m = argmin(hashes);
    const Hash32 target = plus_one(hashes[m]);
    const Grind plain = grind(input, target, c.start, c.iters, c.count, c.tpb);
    for (bool abortable : {false, true}) {
      const Counted g = grind_counted(input, target, c.start, c.iters, c.count, c.tpb, abortable);
      ASSERT_EQ(g.rc, 1);
      ASSERT_EQ(plain.rc, 1);
      EXPECT_EQ(g.nonce, plain.nonce);
      EXPECT_EQ(g.nonce, c.start + m);
      EXPECT_EQ(g.hash, plain.hash);
      EXPECT_EQ(g.hash, hashes[m]);
      EXPECT_GE(g.ground, 1u);
      EXPECT_LE(g.ground, c.count);
    }
  }
}

TEST_P(GrindCountedContractTest, KnownAnswers) {
  for (const PowKnownAnswer& a : kPowKnownAnswers) {
    SCOPED_TRACE(std::string(a.input_name) + " " + std::to_string(a.nonce) + "/" + std::to_string(a.iters));
    const Counted c = grind_counted(a.input, filled_hash(0xff), a.nonce, a.iters, 1, 128, true);
    ASSERT_EQ(c.rc, 1);
    EXPECT_EQ(c.nonce, a.nonce);
    EXPECT_EQ(encode_hex(c.hash), a.hash_hex);
    EXPECT_EQ(c.ground, 1u);
  }
}

// Nearly every nonce qualifies: once the first claim is made, threads that have not started skip
// their nonce, so far fewer than the wave's nonces are ground.
TEST_P(GrindCountedContractTest, AnEarlyFindGrindsFewerNoncesThanTheWave) {
  const std::uint32_t count = 1u << 20;
  const Hash32 input = random_input(60);
  const Counted c = grind_counted(input, filled_hash(0xff), 0, 64, count);
  ASSERT_EQ(c.rc, 1);
  EXPECT_EQ(pow_hash(input, c.nonce, 64), c.hash);
  EXPECT_GE(c.ground, 1u);
  EXPECT_LT(c.ground, count / 2);
}

TEST_P(GrindCountedContractTest, ARaisedFlagStopsOnlyAbortableWaves) {
  const Hash32 input = random_input(70);
  gpu_abort_raise();
  const Counted stopped = grind_counted(input, filled_hash(0xff), 0, 3, 5000, 128, true);
  EXPECT_EQ(stopped.rc, 2);
  EXPECT_EQ(stopped.ground, 0u);  // every thread saw the flag before its chain
  expect_no_claim(stopped);
  const Counted whole = grind_counted(input, Hash32{}, 0, 3, 5000, 128, false);
  EXPECT_EQ(whole.rc, 0);
  EXPECT_EQ(whole.ground, 5000u);
  gpu_abort_clear();
  const Counted cleared = grind_counted(input, Hash32{}, 0, 3, 5000, 128, true);
  EXPECT_EQ(cleared.rc, 0);
  EXPECT_EQ(cleared.ground, 5000u);
}

// A flag raised from another thread while the wave runs stops chains in the middle: the wave's
// chains are each far longer than the time before the raise, so none of them ends.
TEST_P(GrindCountedContractTest, AFlagRaisedMidWaveStopsItsChains) {
  GpuDeviceInfo info{};
  ASSERT_EQ(gpu_device_info(&info), 0);
  const std::uint32_t count = info.max_resident_threads;  // one chain per resident thread
  std::thread raiser([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    gpu_abort_raise();
  });
  const Counted c = grind_counted(random_input(80), Hash32{}, 0, 0xffffffffu, count, 128, true);
  raiser.join();
  EXPECT_EQ(c.rc, 2);
  EXPECT_EQ(c.ground, 0u);
  expect_no_claim(c);
}

INSTANTIATE_TEST_SUITE_P(Kernels, GrindCountedContractTest, testing::Range(0, gpu_kernel_count()),
                         [](const testing::TestParamInfo<int>& info) {
                           return std::to_string(info.param) + "_" + gpu_kernel_name(info.param);
                         });

}  // namespace
}  // namespace miner::test
