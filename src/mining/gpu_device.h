// The grind device of the build: the CUDA module on a rig, the host stand-in elsewhere.
#pragma once

#include <optional>
#include <string>

#include "mining/ports.h"
#include "util/error.h"

namespace miner {

// Without a kernel number each wave runs the kernel gpu_select_kernel last chose; with one, the
// device selects that kernel before each of its waves, counted or not (a device per kernel
// variant, as the self-test and the bench use them).
class GpuGrindDevice final : public GrindDevice {
 public:
  GpuGrindDevice() = default;
  explicit GpuGrindDevice(int kernel) : kernel_(kernel) {}

  // The counted wave that keeps one result and cannot be aborted (gpu_grind_counted), as its
  // WaveResult: the kernels mining runs, so that what the bench and the --wave auto calibration
  // time is what mines. gpu_grind's own kernels run only in the module's contract tests.
  WaveResult grind(const Hash32& mining_input, const Hash32& target, std::uint64_t start_nonce, std::uint32_t iters,
                   std::uint32_t count, std::int32_t threads_per_block) override;
  // gpu_grind_collect with limits.max_results; a deadline (on the steady clock) raises the module's
  // abort flag from a timer thread of the wave. A collecting wave's `kept` runs in the wave's nonce
  // order from start_nonce (nonces that wrapped past 2^64 come last).
  CountedWave grind_counted(const Hash32& mining_input, const Hash32& target, std::uint64_t start_nonce,
                            std::uint32_t iters, std::uint32_t count, std::int32_t threads_per_block,
                            const WaveLimits& limits) override;
  void raise_abort() override;
  void clear_abort() override;
  // The module's abort flag, which belongs to no device object: safe from any thread at any time.
  static void raise_abort_flag();

  // The current device, or an error with the device's return code.
  static Result<DeviceInfo> device_info();

  // The kernel numbers and names of the build (gpu_kernel_count, gpu_kernel_name).
  static int kernel_count();
  static std::string kernel_name(int kernel);

  // The kernel number `kernel` runs on a card of compute capability major `cc_major`: itself, or
  // for 0 the card's default as the device picks it (the CUDA module: imad on 8.x, plain
  // elsewhere; the host stand-in: plain). Nothing for 0 on a card whose capability is not known.
  static std::optional<int> resolved_kernel(int kernel, std::optional<unsigned> cc_major);

  // Makes every later wave run kernel number `kernel`; an error naming the build's kernels for a
  // number it does not have.
  static Status select_kernel(int kernel);

 private:
  std::optional<int> kernel_;
};

}  // namespace miner
