/*
 * Checks fixed_text and hex64_text against the C library's formatting. A table spells out ties,
 * carries, signed zeros and non-finite values, and a wider sweep compares with printf_fixed alone.
 */
#include "core/number_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace miner::test {
namespace {

std::string printf_fixed(double value, int decimals) {
  // The largest double has 309 digits before the point, so with sign, point and three decimals it
  // takes 314 characters. Callers must stay below 400, because snprintf returns the full length
  // even when it cuts the text.
  std::vector<char> buf(400);
  const int n = std::snprintf(buf.data(), buf.size(), "%.*f", decimals, value);
  return std::string(buf.data(), static_cast<std::size_t>(n));
}

TEST(NumberTextTest, FixedRoundsAsPrintf) {
  struct Case {
    double value;
    int decimals;
    std::string text;
  };
  // Rounding follows the stored binary value, not the decimal literal. A negative value that
  // rounds to zero keeps its sign, so -0.04 gives -0.0.
  const Case cases[] = {
      {2.25, 1, "2.2"},     // an exact tie goes to the even digit
      {2.35, 1, "2.4"},     // 2.35 is stored a little above the tie
      {0.05, 1, "0.1"},     // and 0.05 too
      {0.15, 1, "0.1"},     // 0.15 a little below
      {99.95, 1, "100.0"},  // a carry into a new digit
      {0.5, 0, "0"},
      {1.5, 0, "2"},
      {2.5, 0, "2"},
      {3.5, 0, "4"},
      {4.0, 0, "4"},  // the fee share of 4%: no point without decimals
      {3.9, 1, "3.9"},
      {0.0, 1, "0.0"},
      {-0.0, 1, "-0.0"},
      {-0.04, 1, "-0.0"},
      {123456789.125, 2, "123456789.12"},
      {1e22, 0, "10000000000000000000000"},
      {5e-324, 3, "0.000"},
      {std::numeric_limits<double>::infinity(), 1, "inf"},
      {-std::numeric_limits<double>::infinity(), 0, "-inf"},
      {std::numeric_limits<double>::quiet_NaN(), 1, "nan"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fixed_text(c.value, c.decimals), c.text) << c.value << " with " << c.decimals;
    EXPECT_EQ(fixed_text(c.value, c.decimals), printf_fixed(c.value, c.decimals)) << c.value;
  }
}

TEST(NumberTextTest, FixedMatchesPrintfOverTiesAndLargeValues) {
  // min() is the smallest positive normal double, not the most negative value; -max() covers that
  // end.
  std::vector<double> values = {std::numeric_limits<double>::max(),
                                -std::numeric_limits<double>::max(),
                                1e300,
                                std::numeric_limits<double>::min(),
                                0.1 + 0.2,
                                1.0 / 3.0};
  // Eighths are exact in binary: 0.5 is a tie without decimals, 0.25 with one and 0.125 with two.
  for (int i = 0; i <= 4000; ++i) values.push_back(i / 8.0);   // exact ties at every digit count
  for (int i = 0; i <= 4000; ++i) values.push_back(i / 20.0);  // near-ties of one and two decimals
  std::mt19937_64 random(7);
  // The exponent runs from -40 to 79, so the values go from far below the last printed digit up to
  // integers of 24 digits.
  for (int i = 0; i < 4000; ++i)
    values.push_back(
        std::ldexp(std::uniform_real_distribution<double>(1.0, 2.0)(random), static_cast<int>(i % 120) - 40));
  for (const double value : values)
    for (int decimals = 0; decimals <= 3; ++decimals)
      ASSERT_EQ(fixed_text(value, decimals), printf_fixed(value, decimals)) << value << " with " << decimals;
}

TEST(NumberTextTest, Hex64IsZeroPaddedLowercase) {
  const std::uint64_t values[] = {
      0, 1, 0xabcdefULL, 0xcbf29ce484222325ULL, 0x8000000000000000ULL, std::numeric_limits<std::uint64_t>::max()};
  EXPECT_EQ(hex64_text(0), "0x0000000000000000");
  EXPECT_EQ(hex64_text(0xcbf29ce484222325ULL), "0xcbf29ce484222325");
  for (const std::uint64_t value : values) {
    // The prefix, 16 digits and the terminator take 19 bytes.
    char buf[24];
    // uint64_t is unsigned long on some platforms, and the cast makes the argument match %llx
    // there.
    std::snprintf(buf, sizeof buf, "0x%016llx", static_cast<unsigned long long>(value));
    EXPECT_EQ(hex64_text(value), buf);
  }
}

}  // namespace
}  // namespace miner::test
