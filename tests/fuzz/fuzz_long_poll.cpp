// The body of a long-poll answer: a new tip height, or nothing.
#include <nlohmann/json.hpp>

#include "fuzz_check.h"
#include "net/pool_threads.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body = miner::test::as_text(data, size);
  const std::optional<std::uint64_t> height = miner::read_long_poll_height(body);
  if (!height) return 0;
  // An independent parser finds the same object and the same height in it.
  const auto tree = nlohmann::json::parse(body, nullptr, false);
  FUZZ_CHECK(!tree.is_discarded() && tree.is_object() && tree.contains("height"));
  const auto& member = tree["height"];
  if (member.is_number_unsigned()) {
    FUZZ_CHECK(member.get<std::uint64_t>() == *height);
  } else {
    FUZZ_CHECK(member.is_number_integer() && member.get<std::int64_t>() == 0 && *height == 0);  // -0
  }
  return 0;
}
