#include "core/byte_array_scan.h"

#include <gtest/gtest.h>

#include <random>

#include "core/json_write.h"
#include "core/types.h"

namespace miner::test {
namespace {

using namespace json;

// Runs the scanner over `text` as it sits in a padded document; nullopt for -1.
std::optional<ByteString> scan(const std::string& text) {
  const std::string padded = text + std::string(64, '\0');
  const std::size_t close = text.find(']');
  if (close == std::string::npos) return std::nullopt;
  ByteString out(close / 2 + 1);
  const std::ptrdiff_t n = scan_byte_array(padded, close, out.data());
  if (n < 0) return std::nullopt;
  out.resize(static_cast<std::size_t>(n));
  return out;
}

TEST(ByteArrayScanTest, EveryLengthAndLayout) {
  std::mt19937 rng(99);
  for (std::size_t length = 0; length <= 200; ++length) {
    ByteString bytes(length);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
    std::string compact;
    append_byte_array(compact, bytes);
    EXPECT_EQ(scan(compact), bytes) << compact;
    std::string spaced = "[ ";
    for (std::size_t i = 0; i < length; ++i) spaced += (i ? " ,\n\t" : "") + std::to_string(bytes[i]);
    EXPECT_EQ(scan(spaced + "\r\n]"), bytes) << spaced;
  }
}

TEST(ByteArrayScanTest, RejectsAnythingElse) {
  for (const std::string text : {"[1,]", "[,1]", "[,]", "[1,,2]", "[01]", "[00]", "[256]", "[1000]", "[2550]", "[-1]",
                                 "[1.0]", "[1e2]", "[1 2]", "[[1]]", "[\"1\"]", "[null]", "[1}",
                                 "[1,2,3,4,5,6,7,8,9,10,"
                                 "11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,x]"}) {
    EXPECT_EQ(scan(text), std::nullopt) << text;
  }
  // Commas alone never overrun the room the caller gives.
  EXPECT_EQ(scan("[" + std::string(300, ',') + "]"), std::nullopt);
  EXPECT_EQ(scan("[255,0,9,99]"), (ByteString{255, 0, 9, 99}));
}

}  // namespace
}  // namespace miner::test
