// The CUDA module's counted wave on a machine without the NVIDIA driver: it fails cleanly, like
// gpu_grind, whether abortable or not, and raising or clearing the abort flag is harmless.
#include <string>
#include <utility>

#include "gpu/gpu_grind.h"
#include "tests/gpu/grind_support.h"

namespace miner::test {
namespace {

TEST(CudaDeviceCountedTest, WithoutADriverEveryCountedWaveFailsCleanly) {
  if (device_runs_here()) GTEST_SKIP() << "an NVIDIA driver is present: the contract tests cover this device";
  gpu_abort_raise();
  gpu_abort_clear();
  for (std::int32_t abortable : {0, 1, 0}) {
    const Hash32 input = random_input(1);
    const Hash32 target = filled_hash(0xff);
    std::uint64_t nonce = kUntouchedNonce, ground = kUntouchedNonce;
    Hash32 hash = filled_hash(0xa5);
    testing::internal::CaptureStderr();
    const int rc =
        gpu_grind_counted(input.data(), target.data(), 0, 1, 1000, 256, abortable, &nonce, hash.data(), &ground);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, -1) << abortable;
    EXPECT_EQ(err, "gpu_grind CUDA error: CUDA driver version is insufficient for CUDA runtime version\n");
    EXPECT_EQ(nonce, kUntouchedNonce);
    EXPECT_EQ(ground, kUntouchedNonce);
    EXPECT_EQ(hash, filled_hash(0xa5));
  }
}

// The same for a collecting wave; a max_results out of range is refused before the driver is asked.
TEST(CudaDeviceCountedTest, WithoutADriverACollectingWaveFailsCleanly) {
  if (device_runs_here()) GTEST_SKIP() << "an NVIDIA driver is present: the contract tests cover this device";
  const Hash32 input = random_input(2);
  const Hash32 target = filled_hash(0xff);
  const std::pair<std::uint32_t, const char*> cases[] = {
      {GPU_MAX_WAVE_RESULTS, "gpu_grind CUDA error: CUDA driver version is insufficient for CUDA runtime version\n"},
      {0, "gpu_grind CUDA error: invalid argument\n"}};
  for (const auto& [max_results, line] : cases) {
    GpuWaveResult results[GPU_MAX_WAVE_RESULTS] = {};
    results[0].nonce = kUntouchedNonce;
    std::uint32_t qualifying = 7;
    std::uint64_t ground = kUntouchedNonce;
    testing::internal::CaptureStderr();
    const int rc =
        gpu_grind_collect(input.data(), target.data(), 0, 1, 1000, 256, 1, max_results, results, &qualifying, &ground);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), line);
    EXPECT_EQ(rc, -1) << max_results;
    EXPECT_EQ(results[0].nonce, kUntouchedNonce);
    EXPECT_EQ(qualifying, 7u);
    EXPECT_EQ(ground, kUntouchedNonce);
  }
}

}  // namespace
}  // namespace miner::test
