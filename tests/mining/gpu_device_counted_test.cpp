// GpuGrindDevice's counted waves over the host stand-in: each return code of gpu_grind_counted
// becomes its CountedWave, and a wave's deadline raises the abort flag from a timer thread.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/pow.h"
#include "mining/gpu_device.h"
#include "support/hashes.h"

namespace miner::test {
namespace {

using std::chrono::milliseconds;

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

}  // namespace
}  // namespace miner::test
