/*
 * Asks nvidia-smi about one card and turns its text into a compute capability or a clock and
 * temperature reading. Each query hands its output to a parser that can also be called alone on
 * given text. Failure of the tool or of the parsing yields empty optionals, not errors.
 */
#include "mining/card_readings.h"

#include <charconv>

#include "core/text.h"
#include "mining/thermal.h"

namespace miner {
namespace {

std::optional<std::string> query(CommandRunner& runner, std::uint32_t gpu_index, const std::string& fields) {
  auto result = runner.run("nvidia-smi", nvidia_smi_query_args(fields, gpu_index));
  if (!result || !result->exited || result->exit_code != 0) return std::nullopt;
  return std::move(result->out);
}

// Digits alone pass, so empty text, a sign or an inner space fails; so does 4294967296, which
// overflows a 32-bit unsigned.
std::optional<unsigned> whole_number(std::string_view text) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::string ComputeCapability::text() const { return std::to_string(major) + "." + std::to_string(minor); }

std::optional<ComputeCapability> parse_compute_capability(std::string_view output) {
  const std::string_view text = trim_unicode_whitespace(output);
  const std::size_t dot = text.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  // The parts are read as separate numbers, so 8.10 has minor 10, not 1. A second line of output
  // would leave a newline in the minor part and fail.
  const auto major = whole_number(text.substr(0, dot));
  const auto minor = whole_number(text.substr(dot + 1));
  if (!major || !minor) return std::nullopt;
  return ComputeCapability{*major, *minor};
}

std::optional<ComputeCapability> query_compute_capability(CommandRunner& runner, std::uint32_t gpu_index) {
  const auto out = query(runner, gpu_index, "compute_cap");
  if (!out) return std::nullopt;
  return parse_compute_capability(*out);
}

ClockReading parse_clock_reading(std::string_view output) {
  const std::string_view text = trim_unicode_whitespace(output);
  const std::size_t comma = text.find(',');
  // A line break left after trimming means more than one line, and that gives neither value.
  if (comma == std::string_view::npos || text.find('\n') != std::string_view::npos) return {};
  return {parse_temperature(text.substr(0, comma)), parse_temperature(text.substr(comma + 1))};
}

ClockReading query_clock_reading(CommandRunner& runner, std::uint32_t gpu_index) {
  const auto out = query(runner, gpu_index, "clocks.sm,temperature.gpu");
  if (!out) return {};
  return parse_clock_reading(*out);
}

}  // namespace miner
