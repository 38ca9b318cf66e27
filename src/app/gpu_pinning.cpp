/*
 * Ties CUDA's choice of device to the index the user gave, reaching the process environment
 * through getenv and setenv.
 */
#include "app/gpu_pinning.h"

#include <cstdlib>

#include "util/printable.h"

namespace miner {

std::optional<std::string> ProcessEnvironment::get(const std::string& name) const {
  const char* value = std::getenv(name.c_str());
  if (!value) return std::nullopt;
  // Copied at once, since a later setenv may overwrite or move what getenv pointed to.
  return std::string(value);
}

void ProcessEnvironment::set(const std::string& name, const std::string& value) {
  setenv(name.c_str(), value.c_str(), 1);
}

void pin_cuda_device(const RunConfig& config, Environment& env, Console& console) {
  if (!config.gpu_index_given) return;
  const std::string card = std::to_string(config.gpu_index);
  const std::optional<std::string> visible = env.get("CUDA_VISIBLE_DEVICES");
  if (!visible) {
    // The index names the same card to CUDA only under this order; by default CUDA puts the
    // fastest card first.
    env.set("CUDA_DEVICE_ORDER", "PCI_BUS_ID");
    env.set("CUDA_VISIBLE_DEVICES", card);
    return;
  }
  if (*visible == card) return;  // a supervisor's child, or a user who pinned the same card
  console.err("warning: CUDA_VISIBLE_DEVICES=" + printable(*visible) + " decides which card mines; --gpu-index " +
              card + " decides which card is guarded");
}

}  // namespace miner
