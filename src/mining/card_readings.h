// What nvidia-smi tells of the card besides the guard's temperature: its compute capability, and
// its SM clock with its temperature, as the bench reads them. Each is one run of the tool.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/process.h"

namespace miner {

struct ComputeCapability {
  unsigned major = 0;
  unsigned minor = 0;
  std::string text() const;  // "8.6"
};

// "8.6" from `nvidia-smi --query-gpu=compute_cap`; nothing when the tool is missing, fails (a
// driver too old for the field) or prints anything else.
std::optional<ComputeCapability> query_compute_capability(CommandRunner& runner, std::uint32_t gpu_index);
std::optional<ComputeCapability> parse_compute_capability(std::string_view output);

// The SM clock in MHz and the temperature in degrees C, each nothing where the tool gives none
// ("[N/A]", a failed run).
struct ClockReading {
  std::optional<std::uint32_t> sm_clock_mhz;
  std::optional<std::uint32_t> celsius;
};
ClockReading query_clock_reading(CommandRunner& runner, std::uint32_t gpu_index);
ClockReading parse_clock_reading(std::string_view output);  // "1777, 54"

}  // namespace miner
