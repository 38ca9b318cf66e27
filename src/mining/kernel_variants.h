// The kernel variants a self-test or bench runs on the build's device: every variant of the
// build, each on its own device (without --kernel, or with --kernel all), or the one --kernel
// names.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "mining/bench.h"
#include "mining/gpu_device.h"
#include "mining/run_config.h"
#include "mining/self_test.h"

namespace miner {

class KernelVariants {
 public:
  explicit KernelVariants(const RunConfig& config);
  std::span<const KernelVariant> list() const { return variants_; }

  // The same variants for the bench, each named and numbered by the kernel it runs on a card of
  // compute capability major `cc_major` (GpuGrindDevice::resolved_kernel); a default that cannot
  // be resolved keeps its own name and number.
  std::vector<BenchKernel> bench_kernels(std::optional<unsigned> cc_major) const;

 private:
  void add(int kernel);
  std::vector<std::unique_ptr<std::string>> names_;
  std::vector<std::unique_ptr<GpuGrindDevice>> devices_;
  std::vector<KernelVariant> variants_;
  std::vector<int> numbers_;
};

}  // namespace miner
