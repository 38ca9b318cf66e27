// GPU temperature through nvidia-smi, and the thermal guard run before every wave.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/console.h"
#include "util/process.h"

namespace miner {

inline constexpr int kThermalCutoffStatus = 75;

// The arguments of one query of the card: "--query-gpu=FIELDS --format=csv,noheader,nounits
// --id=N", the values alone, comma-separated, on one line.
std::vector<std::string> nvidia_smi_query_args(std::string_view fields, std::uint32_t gpu_index);

// One run of the tool: the temperature, or why there is none.
struct TemperatureReading {
  std::optional<std::uint32_t> celsius;
  // Without a temperature, why, in one line: the run's error ("run nvidia-smi: ran longer than
  // 5000 ms"), "nvidia-smi exited with status N", "nvidia-smi ended by a signal", or
  // "nvidia-smi printed no temperature: <the first 64 bytes of its output>" (unescaped: the line
  // that shows it escapes it). Empty with a temperature.
  std::string failure;
  bool timed_out = false;  // the run was still going at the runner's time limit
};

// The card's temperature in degrees C from one run of the tool, or why there is none: the tool
// is missing, fails, or prints anything but one unsigned number.
TemperatureReading read_gpu_temperature(CommandRunner& runner, std::uint32_t gpu_index);

// read_gpu_temperature's temperature alone.
std::optional<std::uint32_t> query_gpu_temperature(CommandRunner& runner, std::uint32_t gpu_index);

// The number in nvidia-smi's temperature output, if it holds exactly one.
std::optional<std::uint32_t> parse_temperature(std::string_view output);

// True when the run must end with kThermalCutoffStatus: the limit is set and the card is at or
// above it. Prints the cutoff line in that case. A limit of 0 never runs the tool.
bool thermal_cutoff_reached(CommandRunner& runner, Console& console, std::uint32_t gpu_index, std::uint32_t limit);

// The same decision on a reading already taken: true, with the cutoff line, when the limit is set
// and `temperature` is at or above it.
bool thermal_cutoff_for(Console& console, std::optional<std::uint32_t> temperature, std::uint32_t limit);

}  // namespace miner
