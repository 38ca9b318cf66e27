/*
 * Runs nvidia-smi for the card's temperature, parses the output strictly, and decides whether the
 * run has to stop for heat. Each way a query can fail becomes a reading with a reason instead of a
 * temperature. The cutoff treats such a reading as no cause to stop.
 */
#include "mining/thermal.h"

#include <charconv>
#include <string>

#include "core/text.h"

namespace miner {

std::optional<std::uint32_t> parse_temperature(std::string_view output) {
  std::string_view text = trim_unicode_whitespace(output);
  // std::from_chars takes no leading plus, so one is removed here; a second one fails the digit
  // check.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // Rejects a sign, a unit or a second line: "-5", "45 C" and "45\n46" all give nothing.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Digits alone can still overflow: 4294967296 is one past the 32-bit range and gives nothing.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::vector<std::string> nvidia_smi_query_args(std::string_view fields, std::uint32_t gpu_index) {
  return {"--query-gpu=" + std::string(fields), "--format=csv,noheader,nounits", "--id=" + std::to_string(gpu_index)};
}

TemperatureReading read_gpu_temperature(CommandRunner& runner, std::uint32_t gpu_index) {
  const auto result = runner.run("nvidia-smi", nvidia_smi_query_args("temperature.gpu", gpu_index));
  if (!result) return {std::nullopt, result.error().one_line(), result.timed_out()};
  if (!result->exited) return {std::nullopt, "nvidia-smi ended by a signal"};
  if (result->exit_code != 0)
    return {std::nullopt, "nvidia-smi exited with status " + std::to_string(result->exit_code)};
  if (const auto celsius = parse_temperature(result->out)) return {celsius, ""};
  constexpr std::size_t kShownOutput = 64;
  const std::string_view shown = trim_unicode_whitespace(result->out);
  // The dots appear only when something was cut: 64 bytes are shown whole, 65 as the first 64 and
  // "...".
  return {std::nullopt, "nvidia-smi printed no temperature: \"" + std::string(shown.substr(0, kShownOutput)) +
                            (shown.size() > kShownOutput ? "...\"" : "\"")};
}

std::optional<std::uint32_t> query_gpu_temperature(CommandRunner& runner, std::uint32_t gpu_index) {
  return read_gpu_temperature(runner, gpu_index).celsius;
}

bool thermal_cutoff_reached(CommandRunner& runner, Console& console, std::uint32_t gpu_index, std::uint32_t limit) {
  if (limit == 0) return false;
  return thermal_cutoff_for(console, query_gpu_temperature(runner, gpu_index), limit);
}

bool thermal_cutoff_for(Console& console, std::optional<std::uint32_t> temperature, std::uint32_t limit) {
  // The limit itself is too hot: with a limit of 80, 79 goes on and 80 stops.
  if (limit == 0 || !temperature || *temperature < limit) return false;
  console.err("THERMAL CUTOFF: GPU " + std::to_string(*temperature) + "C >= " + std::to_string(limit) +
              "C \u2014 stopping miner (exit " + std::to_string(kThermalCutoffStatus) + ").");
  return true;
}

}  // namespace miner
