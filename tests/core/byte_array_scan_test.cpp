#include "core/byte_array_scan.h"

#include <gtest/gtest.h>

#include <random>

#include "core/json_write.h"
#include "core/types.h"

namespace miner::test {
namespace {

using namespace json;

// Runs the scanner on `path` over `text` as it sits in a padded document; nullopt for -1. The
// room it is given ends just before a guard byte, which must be left alone.
std::optional<ByteString> scan_on(ByteArrayScan path, const std::string& text) {
  const std::string padded = text + std::string(64, '\0');
  const std::size_t close = text.find(']');
  if (close == std::string::npos) return std::nullopt;
  ByteString out(close / 2 + 2, 0xA5);
  const std::ptrdiff_t n = scan_byte_array_on(path, padded, close, out.data());
  EXPECT_EQ(out.back(), 0xA5) << "past the room: " << text;
  if (n < 0) return std::nullopt;
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// The default path, after checking that every available path reads `text` the same.
std::optional<ByteString> scan(const std::string& text) {
  const std::optional<ByteString> scalar = scan_on(ByteArrayScan::scalar, text);
  if (byte_array_scan_available(ByteArrayScan::avx2)) {
    EXPECT_EQ(scan_on(ByteArrayScan::avx2, text), scalar) << text;
  }
  const std::string padded = text + std::string(64, '\0');
  const std::size_t close = text.find(']');
  if (close == std::string::npos) return scalar;
  ByteString out(close / 2 + 1);
  const std::ptrdiff_t n = scan_byte_array(padded, close, out.data());
  EXPECT_EQ(n < 0 ? std::nullopt : std::optional(ByteString(out.begin(), out.begin() + n)), scalar) << text;
  return scalar;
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

// Arrays whose ']' falls on each offset around one and two 32-byte blocks, with numbers of each
// length across the block edges; then each character of them replaced by one that is neither a
// digit nor a comma, those next to the digits in ASCII and bytes with the high bit among them.
TEST(ByteArrayScanTest, BlockEdgesAndAFaultAtEachPosition) {
  std::mt19937 rng(7);
  for (int digits = 1; digits <= 3; ++digits) {
    for (std::size_t target = 28; target <= 100; ++target) {
      ByteString bytes;
      std::string text = "[";
      while (text.size() + digits + 1 <= target) {
        const unsigned low = digits == 1 ? 0 : digits == 2 ? 10 : 100;
        const unsigned high = digits == 1 ? 9 : digits == 2 ? 99 : 255;
        const auto v = static_cast<std::uint8_t>(low + rng() % (high - low + 1));
        if (!bytes.empty()) text += ',';
        text += std::to_string(v);
        bytes.push_back(v);
      }
      text += ']';
      ASSERT_EQ(scan(text), bytes) << text;
      for (std::size_t at = 1; at + 1 < text.size(); ++at) {
        for (const char bad : {'/', ':', 'a', 'A', '\0', '\x80', '\xb0', '\xff', '-', '.'}) {
          std::string broken = text;
          broken[at] = bad;
          EXPECT_EQ(scan(broken), std::nullopt) << broken;
        }
      }
    }
  }
}

// The compact form's faults at each offset of a block: a fifth digit, a leading zero, 256 and
// up, empty numbers.
TEST(ByteArrayScanTest, CompactFaultsAtEachOffset) {
  for (std::size_t pad = 0; pad < 70; ++pad) {
    std::string head = "[";
    for (std::size_t i = 0; i < pad; ++i) head += i == 0 ? "7" : ",7";
    const std::string sep = pad == 0 ? "" : ",";
    for (const std::string tail : {"1234", "2551", "01", "00", "256", "300", "999", "260", ""}) {
      if (pad != 0 || !tail.empty()) {
        EXPECT_EQ(scan(head + sep + tail + "]"), std::nullopt) << head << sep << tail;
      }
      EXPECT_EQ(scan(head + sep + tail + ",1]"), std::nullopt) << head << sep << tail;
    }
    ByteString expected(pad, 7);
    for (const auto& [tail, v] : std::vector<std::pair<std::string, std::uint8_t>>{
             {"0", 0}, {"9", 9}, {"10", 10}, {"99", 99}, {"100", 100}, {"199", 199}, {"249", 249}, {"255", 255}}) {
      ByteString with = expected;
      with.push_back(v);
      EXPECT_EQ(scan(head + sep + tail + "]"), with) << head << sep << tail;
    }
  }
}

}  // namespace
}  // namespace miner::test
