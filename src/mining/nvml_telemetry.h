// The card's power, clocks, fan, load and throttle reasons, read through the driver's management
// library, which is loaded at run time: a build or a machine without the driver runs, with no
// such figures.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/error.h"

namespace miner {

// One reading of a card; each figure absent where the library gave none.
struct CardTelemetry {
  std::optional<double> power_watts;
  std::optional<double> power_limit_watts;  // the enforced limit
  std::optional<std::uint32_t> sm_clock_mhz;
  std::optional<std::uint32_t> memory_clock_mhz;
  std::optional<std::uint32_t> fan_percent;
  std::optional<std::uint32_t> utilization_percent;  // of the GPU
  std::optional<std::uint64_t> throttle_reasons;     // the library's bit mask
  std::string name;                                  // empty when unknown
  std::string uuid;
};

// The names of the throttle reasons set in `mask` ("sw_power_cap", "hw_slowdown", ...), in bit
// order; a bit with no name here as "bit_N".
std::vector<std::string> throttle_reason_names(std::uint64_t mask);

// The library, loaded and initialised; shut down and unloaded when this goes. Called from one thread.
class NvmlLibrary {
 public:
  static constexpr const char* kFile = "libnvidia-ml.so.1";

  // Loads `file` (a name the dynamic loader looks up, or a path) and initialises it. An error
  // says why not: the loader's message, a missing entry point, the initialisation's error.
  static Result<std::unique_ptr<NvmlLibrary>> open(const std::string& file = kFile);
  ~NvmlLibrary();
  NvmlLibrary(const NvmlLibrary&) = delete;
  NvmlLibrary& operator=(const NvmlLibrary&) = delete;

  struct Reading {
    CardTelemetry telemetry;
    std::optional<std::string> failure;  // the first call that failed, and how ("nvmlDeviceGetFanSpeed: 3")
  };
  // The card of `index` (as the driver numbers them). A figure whose call fails or whose entry
  // point the library lacks is absent; a failed handle leaves them all absent.
  Reading read(std::uint32_t index) const;

  struct Api;

 private:
  NvmlLibrary(void* handle, std::unique_ptr<Api> api);
  void* handle_;
  std::unique_ptr<Api> api_;
};

}  // namespace miner
