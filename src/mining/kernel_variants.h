// The kernel variants a self-test or bench runs on the build's device: every variant of the
// build, each on its own device (without --kernel, or with --kernel all), or the one --kernel
// names.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "mining/gpu_device.h"
#include "mining/run_config.h"
#include "mining/self_test.h"

namespace miner {

class KernelVariants {
 public:
  explicit KernelVariants(const RunConfig& config);
  std::span<const KernelVariant> list() const { return variants_; }

 private:
  void add(int kernel);
  std::vector<std::unique_ptr<std::string>> names_;
  std::vector<std::unique_ptr<GpuGrindDevice>> devices_;
  std::vector<KernelVariant> variants_;
};

}  // namespace miner
