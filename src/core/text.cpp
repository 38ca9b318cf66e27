/*
 * Trims Unicode white space from UTF-8 text by narrowing a view, so the result points into the
 * caller's text and nothing is copied. Both ends rely on one strict decoder, and trimming stops at
 * the first character that is invalid or not white space.
 */
#include "core/text.h"

#include <cstdint>

namespace miner {
namespace {

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Decodes the UTF-8 character starting at `pos`; returns its length, 0 when invalid.
std::size_t decode_at(std::string_view s, std::size_t pos, char32_t& out) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  std::size_t len;
  if (b0 < 0x80) {
    out = b0;
    return 1;
  }
  if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    out = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    out = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    out = b0 & 0x07;
  } else
    return 0;
  // A sequence cut off by the end of the text is refused before its missing bytes are read.
  if (pos + len > s.size()) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[pos + i]);
    if ((b & 0xC0) != 0x80) return 0;
    out = (out << 6) | (b & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are invalid too.
  static constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  // Indexed by length: C0 80 decodes to 0, below the 0x80 that two bytes must reach, so it is
  // refused.
  if (out < kSmallest[len] || out > 0x10FFFF || (out >= 0xD800 && out <= 0xDFFF)) return 0;
  return len;
}

// Length of the white-space character that ends `s`, or 0.
std::size_t trailing_space(std::string_view s) {
  // Tries ever longer endings, since a continuation byte alone never decodes. For E3 80 80 lengths
  // 1 and 2 fail and length 3 gives U+3000, so 3 is returned.
  for (std::size_t len = 1; len <= 4 && len <= s.size(); ++len) {
    char32_t c;
    // The decoded length must equal len, or the character would end before the text does.
    if (decode_at(s, s.size() - len, c) == len) return is_white_space(c) ? len : 0;
  }
  return 0;
}

}  // namespace

std::string_view trim_leading_unicode_whitespace(std::string_view text) {
  while (!text.empty()) {
    char32_t c;
    const std::size_t len = decode_at(text, 0, c);
    if (len == 0 || !is_white_space(c)) break;
    text.remove_prefix(len);
  }
  return text;
}

std::string_view trim_unicode_whitespace(std::string_view text) {
  text = trim_leading_unicode_whitespace(text);
  while (const std::size_t len = trailing_space(text)) text.remove_suffix(len);
  return text;
}

}  // namespace miner
