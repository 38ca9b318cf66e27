// GpuGrindDevice's counted waves over the host stand-in: each return code of gpu_grind_collect
// becomes its CountedWave, a collecting wave's results come out in nonce order, and a wave's
// deadline raises the abort flag from a timer thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/pow.h"
#include "mining/gpu_device.h"
#include "support/hashes.h"

namespace miner::test {
namespace {

using std::chrono::milliseconds;

// The hashes of the wave's nonces start, start + 1, ... and the target exactly the `n` smallest
// of them meet.
std::vector<Hash32> wave_hashes(const Hash32& input, std::uint64_t start, std::uint32_t iters, std::uint32_t count) {
  std::vector<Hash32> hashes;
  for (std::uint32_t g = 0; g < count; ++g) hashes.push_back(pow_hash(input, start + g, iters));
  return hashes;
}

Hash32 target_met_by(std::vector<Hash32> hashes, std::size_t n) {
  std::nth_element(hashes.begin(), hashes.begin() + static_cast<std::ptrdiff_t>(n - 1), hashes.end());
  Hash32 t = hashes[n - 1];
  for (std::size_t i = t.size(); i-- > 0;)
    if (++t[i] != 0) break;
  return t;
}

WaveLimits collecting(std::uint32_t max_results, bool abortable = false) {
  WaveLimits limits;
  limits.abortable = abortable;
  limits.max_results = max_results;
  return limits;
}

class GpuGrindDeviceCountedTest : public testing::Test {
 protected:
  void SetUp() override { device.clear_abort(); }
  void TearDown() override { device.clear_abort(); }
  GpuGrindDevice device;
  const Hash32 input = filled_hash(0x3c);
};

TEST_F(GpuGrindDeviceCountedTest, EachReturnCodeBecomesItsResult) {
  const CountedWave found = device.grind_counted(input, filled_hash(0xff), 41, 2, 1, 128, {});
  const auto* nonce = std::get_if<NonceFound>(&found.result);
  ASSERT_NE(nonce, nullptr);
  EXPECT_EQ(nonce->nonce, 41u);
  EXPECT_EQ(nonce->hash, pow_hash(input, 41, 2));
  EXPECT_EQ(found.ground, 1u);

  const CountedWave nothing = device.grind_counted(input, Hash32{}, 0, 1, 64, 128, {});
  EXPECT_TRUE(std::holds_alternative<NothingFound>(nothing.result));
  EXPECT_EQ(nothing.ground, 64u);

  testing::internal::CaptureStderr();
  const CountedWave failed = device.grind_counted(input, filled_hash(0xff), 0, 0, 1, 1025, {});
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "gpu_grind CUDA error: invalid configuration argument\n");
  const auto* error = std::get_if<DeviceFailed>(&failed.result);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->rc, -1);
  EXPECT_EQ(failed.ground, 0u);

  device.raise_abort();
  const CountedWave aborted = device.grind_counted(input, Hash32{}, 0, 1, 64, 128, {true, std::nullopt});
  EXPECT_TRUE(std::holds_alternative<WaveAborted>(aborted.result));
  EXPECT_EQ(aborted.ground, 0u);
  // Not abortable: the raised flag does not stop it.
  EXPECT_TRUE(std::holds_alternative<NothingFound>(device.grind_counted(input, Hash32{}, 0, 1, 64, 128, {}).result));
}

// Chains far longer than the deadline: only the timer can end the wave, and it leaves the flag
// raised. A deadline already passed raises it before the wave starts.
TEST_F(GpuGrindDeviceCountedTest, TheDeadlineStopsAnAbortableWave) {
  const Result<DeviceInfo> info = GpuGrindDevice::device_info();
  ASSERT_TRUE(info.ok());
  for (milliseconds after : {milliseconds(100), milliseconds(-1)}) {
    device.clear_abort();
    const WaveLimits limits{true, std::chrono::steady_clock::now() + after};
    const CountedWave wave =
        device.grind_counted(input, Hash32{}, 0, 0xffffffffu, info->max_resident_threads, 128, limits);
    EXPECT_TRUE(std::holds_alternative<WaveAborted>(wave.result)) << after.count();
    EXPECT_EQ(wave.ground, 0u);
  }
  // A deadline on a wave that is not abortable sets no timer: a short wave runs whole.
  device.clear_abort();
  const WaveLimits ignored{false, std::chrono::steady_clock::now()};
  EXPECT_EQ(device.grind_counted(input, Hash32{}, 0, 1, 64, 128, ignored).ground, 64u);
  const CountedWave after = device.grind_counted(input, Hash32{}, 0, 1, 64, 128, {true, std::nullopt});
  EXPECT_TRUE(std::holds_alternative<NothingFound>(after.result));
}

// Waves in which exactly `qualifying` nonces meet the target. The kept results run in the wave's
// nonce order (a wave past 2^64 puts the wrapped ones last), `result` is the first, and when the
// wave keeps them all they are exactly the qualifying nonces.
TEST_F(GpuGrindDeviceCountedTest, ACollectingWaveKeepsItsResultsInNonceOrder) {
  struct Case {
    std::uint64_t start;
    std::uint32_t count;
    std::uint32_t qualifying;
    std::uint32_t max_results;
  };
  const Case cases[] = {{0, 512, 17, 16}, {3000, 512, 16, 16}, {~std::uint64_t{0} - 150, 400, 12, 16}, {77, 256, 6, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.start) + " +" + std::to_string(c.count));
    const std::vector<Hash32> hashes = wave_hashes(input, c.start, 2, c.count);
    const Hash32 target = target_met_by(hashes, c.qualifying);
    const CountedWave wave = device.grind_counted(input, target, c.start, 2, c.count, 64, collecting(c.max_results));
    EXPECT_EQ(wave.ground, c.count);
    EXPECT_EQ(wave.qualifying, c.qualifying);
    ASSERT_EQ(wave.kept.size(), std::min(c.qualifying, c.max_results));
    std::vector<std::uint64_t> offsets;
    for (const NonceFound& k : wave.kept) {
      const std::uint64_t offset = k.nonce - c.start;
      ASSERT_LT(offset, c.count);
      EXPECT_LT(hashes[offset], target);
      EXPECT_EQ(k.hash, hashes[offset]);
      offsets.push_back(offset);
    }
    EXPECT_TRUE(std::is_sorted(offsets.begin(), offsets.end()));
    EXPECT_EQ(std::adjacent_find(offsets.begin(), offsets.end()), offsets.end());
    if (c.qualifying <= c.max_results) {
      std::vector<std::uint64_t> all;
      for (std::uint32_t g = 0; g < c.count; ++g)
        if (hashes[g] < target) all.push_back(g);
      EXPECT_EQ(offsets, all);
    }
    const auto* first = std::get_if<NonceFound>(&wave.result);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->nonce, wave.kept.front().nonce);
    EXPECT_EQ(first->hash, wave.kept.front().hash);
  }
}

// The device has one target: a nonce that also meets the block target is kept like the shares
// around it, in its place, and the caller tells it apart by its hash.
TEST_F(GpuGrindDeviceCountedTest, ABlockAmongSharesIsKeptLikeAnyOther) {
  const std::vector<Hash32> hashes = wave_hashes(input, 0, 2, 512);
  const Hash32 share_target = target_met_by(hashes, 7);
  const Hash32 block_target = target_met_by(hashes, 1);
  const CountedWave wave = device.grind_counted(input, share_target, 0, 2, 512, 128, collecting(kMaxWaveResults));
  ASSERT_EQ(wave.kept.size(), 7u);
  const auto block = std::min_element(hashes.begin(), hashes.end());
  std::size_t blocks = 0;
  for (const NonceFound& k : wave.kept) {
    if (k.hash < block_target) {
      ++blocks;
      EXPECT_EQ(k.nonce, static_cast<std::uint64_t>(block - hashes.begin()));
    }
  }
  EXPECT_EQ(blocks, 1u);
}

// max_results 1 keeps today's wave: its result only, `kept` empty and `qualifying` 0, also when
// every nonce qualifies; out of range it is a failed wave.
TEST_F(GpuGrindDeviceCountedTest, OneResultLeavesKeptEmptyAndOutOfRangeFails) {
  const CountedWave one = device.grind_counted(input, filled_hash(0xff), 0, 2, 4096, 128, collecting(1));
  const auto* nonce = std::get_if<NonceFound>(&one.result);
  ASSERT_NE(nonce, nullptr);
  EXPECT_EQ(nonce->hash, pow_hash(input, nonce->nonce, 2));
  EXPECT_TRUE(one.kept.empty());
  EXPECT_EQ(one.qualifying, 0u);
  for (std::uint32_t max_results : {0u, kMaxWaveResults + 1}) {
    testing::internal::CaptureStderr();
    const CountedWave failed = device.grind_counted(input, filled_hash(0xff), 0, 2, 64, 128, collecting(max_results));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "gpu_grind CUDA error: invalid argument\n");
    const auto* error = std::get_if<DeviceFailed>(&failed.result);
    ASSERT_NE(error, nullptr) << max_results;
    EXPECT_EQ(error->rc, -1);
    EXPECT_TRUE(failed.kept.empty());
  }
}

// With collection on, an abort before anything was kept is a WaveAborted with nothing kept; the
// deadline stops a collecting wave as it stops any abortable one.
TEST_F(GpuGrindDeviceCountedTest, AnAbortedCollectingWaveKeepsNothing) {
  device.raise_abort();
  const CountedWave raised =
      device.grind_counted(input, filled_hash(0xff), 0, 1, 64, 128, collecting(kMaxWaveResults, true));
  EXPECT_TRUE(std::holds_alternative<WaveAborted>(raised.result));
  EXPECT_TRUE(raised.kept.empty());
  EXPECT_EQ(raised.qualifying, 0u);
  device.clear_abort();
  const Result<DeviceInfo> info = GpuGrindDevice::device_info();
  ASSERT_TRUE(info.ok());
  WaveLimits limits = collecting(kMaxWaveResults, true);
  limits.deadline = std::chrono::steady_clock::now() + milliseconds(100);
  const CountedWave timed =
      device.grind_counted(input, filled_hash(0xff), 0, 0xffffffffu, info->max_resident_threads, 128, limits);
  EXPECT_TRUE(std::holds_alternative<WaveAborted>(timed.result));
  EXPECT_EQ(timed.ground, 0u);
  EXPECT_TRUE(timed.kept.empty());
}

}  // namespace
}  // namespace miner::test
