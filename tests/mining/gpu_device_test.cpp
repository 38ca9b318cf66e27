// GpuGrindDevice over the host stand-in: each return code of its wave (gpu_grind_counted's)
// becomes its WaveResult, and a device made for a kernel number runs that kernel.
#include "mining/gpu_device.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>

#include "core/pow.h"
#include "gpu/gpu_grind.h"
#include "gpu/grind_host.h"
#include "support/hashes.h"

namespace miner::test {
namespace {

TEST(GpuGrindDeviceTest, EachReturnCodeBecomesItsResult) {
  GpuGrindDevice device;
  const Hash32 input = filled_hash(0x3c);

  // Every hash is below an all-0xff target: the one nonce of the wave is found.
  const WaveResult found = device.grind(input, filled_hash(0xff), 41, 2, 1, 128);
  const auto* nonce = std::get_if<NonceFound>(&found);
  ASSERT_NE(nonce, nullptr);
  EXPECT_EQ(nonce->nonce, 41u);
  EXPECT_EQ(nonce->hash, pow_hash(input, 41, 2));

  // No hash is below a zero target.
  EXPECT_TRUE(std::holds_alternative<NothingFound>(device.grind(input, Hash32{}, 0, 1, 64, 128)));

  // A block of 1025 threads cannot be launched: the device's -1 is kept.
  testing::internal::CaptureStderr();
  const WaveResult failed = device.grind(input, filled_hash(0xff), 0, 0, 1, 1025);
  testing::internal::GetCapturedStderr();
  const auto* error = std::get_if<DeviceFailed>(&failed);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->rc, -1);
}

// A device for a kernel number selects it before each of its waves, counted or not, whatever
// another device or caller selected last.
TEST(GpuGrindDeviceTest, ADeviceForAKernelRunsThatKernel) {
  const Hash32 input = filled_hash(0x3c);
  for (int kernel : {GPU_KERNEL_PLAIN, GPU_KERNEL_IMAD, GPU_KERNEL_IMAD7}) {
    SCOPED_TRACE(kernel);
    GpuGrindDevice device(kernel);
    ASSERT_EQ(gpu_select_kernel(GPU_KERNEL_DEFAULT), 0);
    EXPECT_TRUE(std::holds_alternative<NonceFound>(device.grind(input, filled_hash(0xff), 0, 1, 1, 128)));
    EXPECT_EQ(gpu::host_wave_kernel(), kernel);
    ASSERT_EQ(gpu_select_kernel(GPU_KERNEL_DEFAULT), 0);
    const CountedWave counted = device.grind_counted(input, filled_hash(0xff), 0, 1, 1, 128, {});
    EXPECT_TRUE(std::holds_alternative<NonceFound>(counted.result));
    EXPECT_EQ(gpu::host_wave_kernel(), kernel);
  }
  gpu_select_kernel(GPU_KERNEL_DEFAULT);
}

// The stand-in's "SMs" are the worker threads a wave is spread over.
TEST(GpuGrindDeviceTest, StandInReportsItsWorkerThreads) {
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  const Result<DeviceInfo> info = GpuGrindDevice::device_info();
  ASSERT_TRUE(info.ok()) << info.error().one_line();
  EXPECT_EQ(info->sm_count, threads);
  EXPECT_EQ(info->max_resident_threads, threads);
  EXPECT_EQ(info->name, "host stand-in (" + std::to_string(threads) + " threads)");
}

// A device made for one kernel selects it before each wave, counted or not: every variant gives
// the same hashes, and a number the build lacks fails the wave whichever entry runs it.
TEST(GpuGrindDeviceTest, ADeviceOfOneKernelSelectsItForEveryWave) {
  const Hash32 input = filled_hash(0x5a);
  for (int kernel = 0; kernel < GpuGrindDevice::kernel_count(); ++kernel) {
    GpuGrindDevice device(kernel);
    const CountedWave wave = device.grind_counted(input, filled_hash(0xff), 7, 3, 1, 128, {});
    const auto* found = std::get_if<NonceFound>(&wave.result);
    ASSERT_NE(found, nullptr) << kernel;
    EXPECT_EQ(found->hash, pow_hash(input, 7, 3)) << kernel;
  }
  GpuGrindDevice unknown(GpuGrindDevice::kernel_count());
  EXPECT_TRUE(std::holds_alternative<DeviceFailed>(unknown.grind(input, filled_hash(0xff), 0, 1, 1, 128)));
  EXPECT_TRUE(
      std::holds_alternative<DeviceFailed>(unknown.grind_counted(input, filled_hash(0xff), 0, 1, 1, 128, {}).result));
  ASSERT_TRUE(GpuGrindDevice::select_kernel(0).ok());  // later tests run the default
}

// On the host stand-in the card's default is plain whatever nvidia-smi says; a named kernel is itself.
TEST(GpuGrindDeviceTest, TheStandInsDefaultResolvesToPlain) {
  for (const std::optional<unsigned> major :
       {std::optional<unsigned>{}, std::optional<unsigned>{8u}, std::optional<unsigned>{12u}}) {
    EXPECT_EQ(GpuGrindDevice::resolved_kernel(0, major), std::optional<int>(1));
    EXPECT_EQ(GpuGrindDevice::resolved_kernel(2, major), std::optional<int>(2));
  }
  EXPECT_EQ(GpuGrindDevice::kernel_name(*GpuGrindDevice::resolved_kernel(0, 8u)), "plain");
}

}  // namespace
}  // namespace miner::test
