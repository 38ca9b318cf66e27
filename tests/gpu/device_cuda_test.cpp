// The CUDA module linked into an executable. On a machine without the NVIDIA driver the contract
// tests skip, and a wave must fail cleanly instead: -1, the runtime's error text on stderr, the
// outputs untouched, and no crash, call after call.
#include <filesystem>

#include "tests/gpu/grind_support.h"

namespace miner::test {

bool device_runs_here() { return std::filesystem::exists("/proc/driver/nvidia/version"); }

namespace {

TEST(CudaDeviceTest, WithoutADriverEveryWaveFailsCleanly) {
  if (device_runs_here()) GTEST_SKIP() << "an NVIDIA driver is present: the contract tests cover this device";
  for (int call = 0; call < 3; ++call) {  // the first call also sets the device flags
    testing::internal::CaptureStderr();
    const Grind g = grind(random_input(1), filled_hash(0xff), 0, 1, 1000, 256);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(g.rc, -1);
    EXPECT_EQ(err, "gpu_grind CUDA error: CUDA driver version is insufficient for CUDA runtime version\n");
    expect_untouched(g);
  }
}

}  // namespace
}  // namespace miner::test
