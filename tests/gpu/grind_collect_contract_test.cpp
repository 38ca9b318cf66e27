// gpu_grind_collect's contract, the same for every device and kernel variant: with max_results 1
// the counted wave, above it every qualifying nonce counted and the first max_results of them
// kept, and the abort flag's rules. Linked against the host stand-in and, in a CUDA tree, against
// the CUDA module. The abort flag is the module's own, so each test leaves it cleared.
#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <thread>

#include "tests/gpu/grind_support.h"

namespace miner::test {
namespace {

inline constexpr std::uint64_t kUntouchedGround = 0x6e6f7420736574ULL;
inline constexpr std::uint32_t kUntouchedQualifying = 0x5eed5eedu;

GpuWaveResult untouched_result() {
  GpuWaveResult r;
  r.nonce = kUntouchedNonce;
  std::fill(std::begin(r.hash), std::end(r.hash), std::uint8_t{0xa5});
  return r;
}

Hash32 hash_of(const GpuWaveResult& r) {
  Hash32 h;
  std::copy(std::begin(r.hash), std::end(r.hash), h.begin());
  return h;
}

// One gpu_grind_collect call's result and outputs, which start as sentinels.
struct Collected {
  int rc = 0;
  std::vector<GpuWaveResult> results = std::vector<GpuWaveResult>(GPU_MAX_WAVE_RESULTS, untouched_result());
  std::uint32_t qualifying = kUntouchedQualifying;
  std::uint64_t ground = kUntouchedGround;

  std::uint32_t kept(std::uint32_t max_results) const { return std::min(qualifying, max_results); }
};

Collected collect(const Hash32& input, const Hash32& target, std::uint64_t start, std::uint32_t iters,
                  std::uint32_t count, std::uint32_t max_results, std::int32_t tpb = 128, bool abortable = false) {
  Collected c;
  c.rc = gpu_grind_collect(input.data(), target.data(), start, iters, count, tpb, abortable ? 1 : 0, max_results,
                           c.results.data(), &c.qualifying, &c.ground);
  return c;
}

// Results from `first` on were not written.
void expect_untouched_from(const Collected& c, std::uint32_t first) {
  for (std::uint32_t k = first; k < c.results.size(); ++k) {
    EXPECT_EQ(c.results[k].nonce, kUntouchedNonce) << "slot " << k;
    EXPECT_EQ(hash_of(c.results[k]), filled_hash(0xa5)) << "slot " << k;
  }
}

// The first `kept` results are distinct nonces of the wave from `start`, each with its hash from
// `hashes`, which meets `target`; the slots after them are untouched. The nonces, by index.
std::set<std::uint64_t> expect_kept(const Collected& c, std::uint32_t kept, std::uint64_t start,
                                    const std::vector<Hash32>& hashes, const Hash32& target) {
  std::set<std::uint64_t> indices;
  for (std::uint32_t k = 0; k < kept; ++k) {
    const std::uint64_t index = c.results[k].nonce - start;
    EXPECT_LT(index, hashes.size()) << "slot " << k;
    if (index >= hashes.size()) continue;
    EXPECT_EQ(hash_of(c.results[k]), hashes[index]) << "slot " << k;
    EXPECT_LT(hashes[index], target) << "slot " << k;
    EXPECT_TRUE(indices.insert(index).second) << "nonce kept twice, slot " << k;
  }
  expect_untouched_from(c, kept);
  return indices;
}

// The parameter is the kernel number every wave of the test runs.
class GrindCollectContractTest : public testing::TestWithParam<int> {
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

TEST_P(GrindCollectContractTest, RefusesMaxResultsOutOfRange) {
  for (std::uint32_t max_results : {0u, GPU_MAX_WAVE_RESULTS + 1, 0xffffffffu}) {
    testing::internal::CaptureStderr();
    const Collected c = collect(random_input(1), filled_hash(0xff), 0, 1, 64, max_results);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "gpu_grind CUDA error: invalid argument\n");
    EXPECT_EQ(c.rc, -1) << max_results;
    EXPECT_EQ(c.qualifying, kUntouchedQualifying);
    EXPECT_EQ(c.ground, kUntouchedGround);
    expect_untouched_from(c, 0);
  }
}

// Waves in which exactly `qualifying` nonces meet the target: every one of them is counted, the
// first max_results claims are kept, and the found flag stops no thread, so the whole wave is
// ground.
TEST_P(GrindCollectContractTest, CountsEveryQualifyingNonceAndKeepsUpToMaxResults) {
  struct Case {
    std::uint32_t seed;
    std::uint64_t start;
    std::uint32_t count;
    std::int32_t tpb;
    std::uint32_t qualifying;
    std::uint32_t max_results;
  };
  const Case cases[] = {
      {1, 0, 512, 128, 17, 16},               // one more than the wave keeps
      {2, 1000, 512, 64, 16, 16},             // exactly as many
      {3, kMaxNonce - 200, 400, 32, 17, 16},  // the wave crosses 2^64
      {4, 7, 300, 1, 5, 3},
      {5, 1u << 20, 300, 128, 1, 2},
      {6, 0, 2048, 256, 2, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("seed " + std::to_string(c.seed));
    const Hash32 input = random_input(c.seed);
    const std::vector<Hash32> hashes = reference_hashes(input, c.start, 2, c.count);
    const Hash32 target = target_met_by(hashes, c.qualifying);
    const Collected g = collect(input, target, c.start, 2, c.count, c.max_results, c.tpb);
    ASSERT_EQ(g.rc, 1);
    EXPECT_EQ(g.qualifying, c.qualifying);
    EXPECT_EQ(g.ground, c.count);
    const std::set<std::uint64_t> kept = expect_kept(g, g.kept(c.max_results), c.start, hashes, target);
    EXPECT_EQ(kept.size(), std::min(c.qualifying, c.max_results));
  }
}

// Every nonce qualifies: no thread skips its nonce once results are claimed, every one is counted,
// and the slots hold the first claims with their own hashes.
TEST_P(GrindCollectContractTest, EveryThreadGrindsToTheEndWhenEveryNonceQualifies) {
  const std::uint32_t count = 1u << 14;
  const Hash32 input = random_input(60);
  const Collected c = collect(input, filled_hash(0xff), 0, 3, count, GPU_MAX_WAVE_RESULTS);
  ASSERT_EQ(c.rc, 1);
  EXPECT_EQ(c.qualifying, count);
  EXPECT_EQ(c.ground, count);
  std::set<std::uint64_t> nonces;
  for (const GpuWaveResult& r : c.results) {
    ASSERT_LT(r.nonce, count);
    EXPECT_EQ(hash_of(r), pow_hash(input, r.nonce, 3)) << r.nonce;
    nonces.insert(r.nonce);
  }
  EXPECT_EQ(nonces.size(), GPU_MAX_WAVE_RESULTS);
}

// max_results 1 is gpu_grind_counted's wave: the same claim, the first slot alone written, the
// claim its only counted nonce, and the same ground count when nothing qualifies.
TEST_P(GrindCollectContractTest, OneResultIsTheCountedWave) {
  const Hash32 input = random_input(70);
  const std::vector<Hash32> hashes = reference_hashes(input, 500, 2, 300);
  const std::uint32_t m = argmin(hashes);
  const Collected one = collect(input, plus_one(hashes[m]), 500, 2, 300, 1, 64);
  std::uint64_t nonce = kUntouchedNonce, ground = kUntouchedGround;
  Hash32 hash = filled_hash(0xa5);
  ASSERT_EQ(
      gpu_grind_counted(input.data(), plus_one(hashes[m]).data(), 500, 2, 300, 64, 0, &nonce, hash.data(), &ground), 1);
  ASSERT_EQ(one.rc, 1);
  EXPECT_EQ(one.qualifying, 1u);
  EXPECT_EQ(one.results[0].nonce, 500 + m);
  EXPECT_EQ(one.results[0].nonce, nonce);
  EXPECT_EQ(hash_of(one.results[0]), hash);
  expect_untouched_from(one, 1);

  for (std::uint32_t max_results : {1u, GPU_MAX_WAVE_RESULTS}) {
    const Collected none = collect(input, Hash32{}, 0, 1, 700, max_results, 32);
    EXPECT_EQ(none.rc, 0) << max_results;
    EXPECT_EQ(none.qualifying, 0u) << max_results;
    EXPECT_EQ(none.ground, 700u) << max_results;
    expect_untouched_from(none, 0);
  }
}

// A raised flag stops a collecting wave as it stops a counted one: nothing kept, code 2; a wave
// that cannot be aborted collects as usual.
TEST_P(GrindCollectContractTest, ARaisedFlagStopsOnlyAbortableCollectingWaves) {
  const Hash32 input = random_input(80);
  gpu_abort_raise();
  const Collected stopped = collect(input, filled_hash(0xff), 0, 3, 5000, GPU_MAX_WAVE_RESULTS, 128, true);
  EXPECT_EQ(stopped.rc, 2);
  EXPECT_EQ(stopped.ground, 0u);
  EXPECT_EQ(stopped.qualifying, 0u);
  expect_untouched_from(stopped, 0);
  const std::vector<Hash32> hashes = reference_hashes(input, 0, 3, 5000);
  const Hash32 target = target_met_by(hashes, 4);
  const Collected whole = collect(input, target, 0, 3, 5000, GPU_MAX_WAVE_RESULTS, 128, false);
  ASSERT_EQ(whole.rc, 1);
  EXPECT_EQ(whole.qualifying, 4u);
  EXPECT_EQ(whole.ground, 5000u);
  expect_kept(whole, 4, 0, hashes, target);
}

// Raised while chains far longer than the time before the raise run: they stop mid-chain.
TEST_P(GrindCollectContractTest, AFlagRaisedMidWaveStopsACollectingWave) {
  GpuDeviceInfo info{};
  ASSERT_EQ(gpu_device_info(&info), 0);
  std::thread raiser([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    gpu_abort_raise();
  });
  const Collected c = collect(random_input(90), filled_hash(0xff), 0, 0xffffffffu, info.max_resident_threads,
                              GPU_MAX_WAVE_RESULTS, 128, true);
  raiser.join();
  EXPECT_EQ(c.rc, 2);
  EXPECT_EQ(c.ground, 0u);
  EXPECT_EQ(c.qualifying, 0u);
  expect_untouched_from(c, 0);
}

// Every nonce qualifies and the flag is raised while the wave runs: whatever the stop left, each
// chain ground to its end was counted as qualifying, and the wave returns the results it kept
// (code 1) unless it kept none (code 2, nothing ground).
TEST_P(GrindCollectContractTest, AnAbortedCollectingWaveReturnsWhatItKept) {
  GpuDeviceInfo info{};
  ASSERT_EQ(gpu_device_info(&info), 0);
  const std::uint32_t count = 256 * info.max_resident_threads;
  const Hash32 input = random_input(95);
  std::thread raiser([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    gpu_abort_raise();
  });
  const Collected c = collect(input, filled_hash(0xff), 0, 1u << 16, count, GPU_MAX_WAVE_RESULTS, 128, true);
  raiser.join();
  ASSERT_TRUE(c.rc == 1 || c.rc == 2) << c.rc;
  EXPECT_LE(c.ground, count);
  EXPECT_EQ(c.qualifying, c.ground);
  EXPECT_EQ(c.rc == 1, c.ground > 0);
  const std::uint32_t kept = c.kept(GPU_MAX_WAVE_RESULTS);
  for (std::uint32_t k = 0; k < kept; ++k) {
    ASSERT_LT(c.results[k].nonce, count);
    EXPECT_EQ(hash_of(c.results[k]), pow_hash(input, c.results[k].nonce, 1u << 16)) << "slot " << k;
  }
  expect_untouched_from(c, kept);
}

INSTANTIATE_TEST_SUITE_P(Kernels, GrindCollectContractTest, testing::Range(0, gpu_kernel_count()),
                         [](const testing::TestParamInfo<int>& info) {
                           return std::to_string(info.param) + "_" + gpu_kernel_name(info.param);
                         });

}  // namespace
}  // namespace miner::test
