// The card that is guarded is the card that mines: a miner started by hand with --gpu-index
// pins CUDA to that card the way the supervisor pins its children.
#pragma once

#include <optional>
#include <string>

#include "mining/run_config.h"
#include "util/console.h"

namespace miner {

// The process environment, behind a seam so start-up can be tested without changing it.
class Environment {
 public:
  virtual ~Environment() = default;
  virtual std::optional<std::string> get(const std::string& name) const = 0;
  virtual void set(const std::string& name, const std::string& value) = 0;
};

// getenv and setenv. Only for start-up, before any other thread runs.
class ProcessEnvironment final : public Environment {
 public:
  std::optional<std::string> get(const std::string& name) const override;
  void set(const std::string& name, const std::string& value) override;
};

// Must run before the device is first touched. Without --gpu-index, does nothing. Without
// CUDA_VISIBLE_DEVICES, sets it to the index and CUDA_DEVICE_ORDER to PCI_BUS_ID (the order of
// nvidia-smi's indices, which the thermal guard reads). A CUDA_VISIBLE_DEVICES already set is
// kept; unless it is exactly the index, one warning line on standard error says that it, not
// --gpu-index, decides which card mines.
void pin_cuda_device(const RunConfig& config, Environment& env, Console& console);

}  // namespace miner
