/*
 * Spots integers too large for 64 bits and blanks them out in place, in one forward pass over a
 * single JSON value. The pass sorts characters by a lookup table, tracks bracket depth, steps over
 * strings whole, and hands each long enough run of other characters to the range test. It does not
 * validate: mismatched brackets or stray commas pass through for a parser to judge.
 */
#include "core/wide_integer.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <string>

namespace miner::json {
namespace {

// What a character means to the scan; anything else belongs to a number, `true`, `false` or `null`.
enum Kind : unsigned char { atom, space, separator, open, close, quote };

// Characters not listed here keep the zero value, which is `atom`.
constexpr std::array<Kind, 256> kKinds = [] {
  std::array<Kind, 256> kinds{};
  for (unsigned char c : {' ', '\n', '\r', '\t'}) kinds[c] = space;
  for (unsigned char c : {',', ':'}) kinds[c] = separator;
  for (unsigned char c : {'[', '{'}) kinds[c] = open;
  for (unsigned char c : {']', '}'}) kinds[c] = close;
  kinds['"'] = quote;
  return kinds;
}();

// The cast keeps bytes above 127 from becoming negative indexes where char is signed.
Kind kind(char c) { return kKinds[static_cast<unsigned char>(c)]; }

}  // namespace

bool is_wide_integer(std::string_view token) {
  const bool negative = !token.empty() && token.front() == '-';
  const std::string_view digits = token.substr(negative ? 1 : 0);
  if (digits.size() < 19) return false;  // fits 63 bits
  if (digits.front() == '0' || digits.find_first_not_of("0123456789") != std::string_view::npos) return false;
  const std::string_view limit = negative ? "9223372036854775808" : "18446744073709551615";
  // At equal length, text order is numeric order: 18446744073709551615 is not wide,
  // 18446744073709551616 is.
  if (digits.size() < limit.size() || (digits.size() == limit.size() && digits <= limit)) return false;
  // strtod needs a terminated copy, and gives infinity when the value overflows a double.
  return std::isfinite(std::strtod(std::string(token).c_str(), nullptr));
}

void zero_wide_integers(std::span<char> text, std::size_t from) {
  const std::size_t n = text.size();
  std::size_t depth = 0;
  std::size_t i = from;
  while (i < n && kind(text[i]) == space) ++i;
  while (i < n) {
    switch (kind(text[i])) {
      case quote:
        for (++i; i < n && text[i] != '"'; ++i) {
          // Skips the escaped character, so \" does not end the string.
          if (text[i] == '\\') ++i;
        }
        ++i;
        break;
      case open:
        ++depth;
        ++i;
        continue;
      case close:
        if (depth == 0) return;
        --depth;
        ++i;
        break;
      case space:
      case separator:
        if (depth == 0) return;
        ++i;
        continue;
      case atom: {
        std::size_t end = i + 1;
        while (end < n && kind(text[end]) == atom) ++end;
        if (end - i >= 19 && is_wide_integer(std::string_view(text.data() + i, end - i))) {
          text[i] = '0';
          std::fill(text.begin() + static_cast<std::ptrdiff_t>(i) + 1, text.begin() + static_cast<std::ptrdiff_t>(end),
                    ' ');
        }
        i = end;
        break;
      }
    }
    // Depth zero after a string, closing bracket or atom means the value is complete.
    if (depth == 0) return;
  }
}

}  // namespace miner::json
