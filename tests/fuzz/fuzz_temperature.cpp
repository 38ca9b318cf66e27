// nvidia-smi's temperature output: one unsigned number, or no value.
#include <string>

#include "fuzz_check.h"
#include "mining/thermal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view output = miner::test::as_text(data, size);
  const std::optional<std::uint32_t> temperature = miner::parse_temperature(output);
  if (!temperature) return 0;
  FUZZ_CHECK(output.find(std::to_string(*temperature)) != std::string_view::npos);
  FUZZ_CHECK(output.find('-') == std::string_view::npos);
  // One number: its digits are the only ones in the output.
  const auto first = output.find_first_of("0123456789");
  const auto last = output.find_last_of("0123456789");
  FUZZ_CHECK(output.substr(first, last - first + 1).find_first_not_of("0123456789") == std::string_view::npos);
  return 0;
}
