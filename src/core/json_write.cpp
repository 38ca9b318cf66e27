/*
 * Appends JSON text to a caller's string without clearing what is already there. Strings go
 * through byte by byte: ASCII is copied or escaped, and anything from 0x80 up is measured by a
 * UTF-8 check that decides between copying and replacing. Byte arrays take a faster path, through
 * a table of ready-made decimal texts and a buffer sized once for the worst case.
 */
#include "core/json_write.h"

#include <array>
#include <charconv>
#include <cstring>

namespace miner {
namespace {

// "0," through "255,": each byte's decimal text and a comma, padded to 4 characters.
struct DecimalEntry {
  char text[4];
  std::uint8_t length;  // digits and comma
};

// Leading zeros are left out by the two comparisons: 7 gives "7," with length 2, 40 gives "40,"
// with length 3, 255 gives "255," with length 4. Unused characters stay zero from the value
// initialisation.
constexpr std::array<DecimalEntry, 256> make_decimal_table() {
  std::array<DecimalEntry, 256> table{};
  for (unsigned v = 0; v < 256; ++v) {
    DecimalEntry& e = table[v];
    std::uint8_t n = 0;
    if (v >= 100) e.text[n++] = static_cast<char>('0' + v / 100);
    if (v >= 10) e.text[n++] = static_cast<char>('0' + v / 10 % 10);
    e.text[n++] = static_cast<char>('0' + v % 10);
    e.text[n++] = ',';
    e.length = n;
  }
  return table;
}

constexpr std::array<DecimalEntry, 256> kDecimal = make_decimal_table();

void append_escape(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    default: {
      constexpr char kHex[] = "0123456789abcdef";
      const char text[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(text, sizeof text);
    }
  }
}

// Length of the well-formed UTF-8 sequence at s[i] (lead byte >= 0x80), or 0 with `bad` set to the
// length of its maximal invalid prefix (at least 1), following the Unicode replacement practice.
std::size_t utf8_sequence(std::string_view s, std::size_t i, std::size_t& bad) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t length;
  // The narrowed second-byte ranges below shut out overlong forms (after E0 and F0), surrogates
  // (after ED) and values past U+10FFFF (after F4).
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    bad = 1;
    return 0;
  }
  for (std::size_t k = 1; k < length; ++k) {
    const bool in_range = i + k < s.size() && static_cast<unsigned char>(s[i + k]) >= (k == 1 ? lo : 0x80) &&
                          static_cast<unsigned char>(s[i + k]) <= (k == 1 ? hi : 0xBF);
    if (!in_range) {
      // The k bytes before the failing one are replaced together, and the failing byte is looked
      // at again as a possible start. For E2 82 41, k is 2, so one U+FFFD is written and then the
      // letter A.
      bad = k;
      return 0;
    }
  }
  return length;
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (c < 0x20 || c == '"' || c == '\\') {
        append_escape(out, c);
      } else {
        out.push_back(static_cast<char>(c));
      }
      ++i;
      continue;
    }
    std::size_t bad = 0;
    if (const std::size_t length = utf8_sequence(text, i, bad)) {
      out.append(text.substr(i, length));
      i += length;
    } else {
      out += "\xEF\xBF\xBD";  // U+FFFD
      i += bad;
    }
  }
  out.push_back('"');
}

void append_u64(std::string& out, std::uint64_t value) {
  // The largest value, 18446744073709551615, has exactly 20 digits, so the conversion cannot run
  // out of room and ec needs no check.
  char buf[20];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, end);
}

void append_byte_array(std::string& out, std::span<const std::uint8_t> bytes) {
  const std::size_t start = out.size();
  // Four characters per byte is the most an entry takes, and it also keeps the fixed 4-byte copies
  // below inside the string. For 0, 17, 255 this reserves 14 characters, of which 10 remain after
  // the final resize.
  out.resize(start + 2 + 4 * bytes.size());
  char* p = out.data() + start;
  *p++ = '[';
  for (const std::uint8_t b : bytes) {
    // Copies the padding too, at a constant size; advancing by the length alone lets the next
    // entry or the bracket overwrite it.
    std::memcpy(p, kDecimal[b].text, 4);
    p += kDecimal[b].length;
  }
  // Without the test an empty array would step back over its opening bracket.
  if (!bytes.empty()) --p;  // the last comma
  *p++ = ']';
  out.resize(static_cast<std::size_t>(p - out.data()));
}

}  // namespace miner
