// The CUDA module linked into an executable. On a machine without the NVIDIA driver the contract
// tests skip, and a wave must fail cleanly instead: -1, the runtime's error text on stderr, the
// outputs untouched, and no crash, call after call.
#include <cstring>
#include <filesystem>

#include "gpu/gpu_grind.h"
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

TEST(CudaDeviceTest, WithoutADriverTheDeviceInfoFailsCleanly) {
  if (device_runs_here()) GTEST_SKIP() << "an NVIDIA driver is present: the query has a device to answer";
  for (int call = 0; call < 2; ++call) {
    GpuDeviceInfo info;
    std::memset(&info, 0x5c, sizeof info);
    GpuDeviceInfo before;
    std::memcpy(&before, &info, sizeof info);
    testing::internal::CaptureStderr();
    const int rc = gpu_device_info(&info);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(err, "gpu_device_info CUDA error: CUDA driver version is insufficient for CUDA runtime version\n");
    EXPECT_EQ(std::memcmp(&info, &before, sizeof info), 0) << "the outputs were written on a failure";
  }
}

}  // namespace
}  // namespace miner::test
