/*
 * Checks the two helpers for integers in JSON text that 64 bits can't hold. One judges a single
 * token, the other overwrites such tokens in place and pads with spaces, so the text keeps its
 * length and the bytes after them their offsets.
 */
#include "core/wide_integer.h"

#include <gtest/gtest.h>

#include <string>

namespace miner::test {
namespace {

using namespace json;

TEST(WideIntegerTest, OutsideBoth64BitRangesWithinADouble) {
  struct Case {
    std::string token;
    bool wide;
  };
  // The edges are 2^64 and -2^63 - 1, the first values outside the two ranges. 9999999999999999999
  // still fits the unsigned range, but its negative fits neither. 10^308 lies below the largest
  // double, about 1.8e308, and 10^309 above it.
  const Case cases[] = {
      {"18446744073709551615", false},
      {"18446744073709551616", true},
      {"-9223372036854775808", false},
      {"-9223372036854775809", true},
      {"9999999999999999999", false},
      {"-9999999999999999999", true},
      {"100000000000000000000", true},
      {"1" + std::string(308, '0'), true},
      {"-1" + std::string(308, '0'), true},
      {"1" + std::string(309, '0'), false},  // no double holds it
      {"018446744073709551616", false},      // not JSON
      {"18446744073709551616.0", false},
      {"1844674407370955161e6", false},
      {"-", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_wide_integer(c.token), c.wide) << c.token;
}

TEST(WideIntegerTest, ZeroesOnlyTheValueAtTheStart) {
  struct Case {
    std::string text;
    // Offset of the value to scan. The 5 used below skips {"b": so that scanning starts at the
    // member's value and stops where it closes.
    std::size_t from;
    std::string zeroed;
  };
  const std::string w = "18446744073709551616";
  // One 0 and 19 spaces replace the 20 digits. A minus sign belongs to the token, so a negative
  // number gets one space more.
  const std::string z = "0" + std::string(w.size() - 1, ' ');
  // Digits inside a string stay, even after an escaped quote. In the last case 1e400 has an
  // exponent and the other two are digits joined to letters, so nothing changes.
  const Case cases[] = {
      {"[" + w + ",1,-" + w + "]", 0, "[" + z + ",1," + z + " ]"},
      {"{\"a\":" + w + "}," + w, 0, "{\"a\":" + z + "}," + w},
      {"{\"b\":" + w + ",\"c\":{\"d\":[" + w + "]}}", 5, "{\"b\":" + z + ",\"c\":{\"d\":[" + w + "]}}"},
      {"{\"b\":[\"" + w + "\\\"" + w + "\"," + w + "]}", 5, "{\"b\":[\"" + w + "\\\"" + w + "\"," + z + "]}"},
      {"  " + w + " " + w, 0, "  " + z + " " + w},
      {"[[" + w + "]", 0, "[[" + z + "]"},  // never closes: to the end
      {"[1e400,tru" + w + "," + w + "x]", 0, "[1e400,tru" + w + "," + w + "x]"},
  };
  for (const Case& c : cases) {
    std::string text = c.text;
    zero_wide_integers(std::span<char>(text.data(), text.size()), c.from);
    EXPECT_EQ(text, c.zeroed) << c.text;
  }
}

}  // namespace
}  // namespace miner::test
