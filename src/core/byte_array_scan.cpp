#include "core/byte_array_scan.h"

#include <bit>
#include <cstring>

#include "core/byte_array_scan_avx2.h"

namespace miner::json {
namespace {

bool is_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// Any layout, white space included, one number after the other from the '[' at `p`. Returns the
// number of values, or -1 for anything else. Looking up to three bytes past a digit is safe in
// padded text. Digit counts are selected without branches: the lengths of random bytes are
// unpredictable.
std::ptrdiff_t scan_spaced(const char* p, std::uint8_t* out) {
  std::uint8_t* const first = out;
  auto skip_space = [&p] {
    while (is_space(*p)) ++p;
  };
  ++p;
  skip_space();
  if (*p == ']') return 0;
  for (;;) {
    const unsigned d0 = static_cast<unsigned char>(p[0]) - unsigned{'0'};
    const unsigned d1 = static_cast<unsigned char>(p[1]) - unsigned{'0'};
    const unsigned d2 = static_cast<unsigned char>(p[2]) - unsigned{'0'};
    const unsigned d3 = static_cast<unsigned char>(p[3]) - unsigned{'0'};
    const unsigned two = d1 <= 9;
    const unsigned three = two & (d2 <= 9);
    const unsigned v2 = d0 * 10 + d1;
    const unsigned v3 = v2 * 10 + d2;
    // Arithmetic selection: the compiler would otherwise branch on `three`.
    const unsigned value = d0 + two * (v2 - d0) + three * (v3 - v2);
    const unsigned bad = (d0 > 9) | ((d0 == 0) & two) | (three & (d3 <= 9)) | (value > 255);
    if (bad) return -1;
    *out++ = static_cast<std::uint8_t>(value);
    p += 1 + two + three;
    if (*p == ',') {
      ++p;
    } else {
      skip_space();
      if (*p == ']') return out - first;
      if (*p != ',') return -1;
      ++p;
    }
    skip_space();
  }
}

// Bit i set for each byte i of `word` (in memory order) that has its high bit set.
unsigned high_bits(std::uint64_t word) {
  static_assert(std::endian::native == std::endian::little);
  return static_cast<unsigned>(((word & 0x8080808080808080ULL) * 0x0002040810204081ULL) >> 56);
}

// The common compact form of a byte array's contents, `begin` to `end` (just after '[' to its
// ']'): integers 0-255 separated by single commas, nothing else. Separators are found 64 bytes at a
// time, so the numbers don't wait on each other and a loop ends once per block rather than per
// number. Returns the number of values, or -1 when the text is not in that form.
std::ptrdiff_t scan_compact(const char* begin, const char* end, std::uint8_t* out) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL;
  if (begin == end) return 0;
  std::uint8_t* const first = out;
  const char* start = begin;  // first character of the current number
  unsigned bad = 0;
  auto number = [&](const char* stop) {
    const std::size_t length = static_cast<std::size_t>(stop - start);
    if (length - 1 > 2) return false;  // empty or too long; empty also keeps the count in the room
    // The digits as the high bytes of one word, last digit in the top byte; the separator and what
    // follows are shifted out (their borrows only reach bytes above them).
    std::uint32_t word;
    std::memcpy(&word, start, 4);
    const std::uint32_t digits = (word - 0x30303030u) << (8 * (4 - length));
    const unsigned value = (digits >> 8 & 0xFF) * 100 + (digits >> 16 & 0xFF) * 10 + (digits >> 24);
    bad |= ((word & 0xFF) == '0' && length > 1) | (value > 255);
    *out++ = static_cast<std::uint8_t>(value);
    start = stop + 1;
    return true;
  };
  for (const char* block = begin; block < end; block += 64) {
    std::uint64_t commas = 0;
    std::uint64_t others = 0;  // neither digit nor comma
    for (int k = 0; k < 8; ++k) {
      std::uint64_t word;
      std::memcpy(&word, block + 8 * k, 8);
      const std::uint64_t x = word ^ (kOnes * '0');  // digits become 0-9
      const std::uint64_t non_digit = ((x & kLow7) + (kLow7 - kOnes * 9)) | x;
      const std::uint64_t c = word ^ (kOnes * ',');  // commas become 0
      const std::uint64_t comma = ~(((c & kLow7) + kLow7) | c);
      commas |= std::uint64_t{high_bits(comma)} << (8 * k);
      others |= std::uint64_t{high_bits(non_digit & ~comma)} << (8 * k);
    }
    if (end - block < 64) {
      const std::uint64_t valid = (std::uint64_t{1} << (end - block)) - 1;
      commas &= valid;
      others &= valid;
    }
    if (others != 0) return -1;
    for (; commas != 0; commas &= commas - 1) {
      if (!number(block + std::countr_zero(commas))) return -1;
    }
  }
  if (!number(end) || bad) return -1;
  return out - first;
}

bool has_avx2() {
#if defined(__x86_64__)
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
#else
  return false;
#endif
}

std::ptrdiff_t scan_compact_on(ByteArrayScan path, const char* begin, const char* end, std::uint8_t* out,
                               std::size_t room) {
#if defined(__x86_64__)
  if (path == ByteArrayScan::avx2) return scan_compact_avx2(begin, end, out, room);
#else
  (void)path;
  (void)room;
#endif
  return scan_compact(begin, end, out);  // stores one value per number, no more
}

}  // namespace

bool byte_array_scan_available(ByteArrayScan path) { return path == ByteArrayScan::scalar || has_avx2(); }

std::ptrdiff_t scan_byte_array_on(ByteArrayScan path, std::string_view rest, std::size_t close, std::uint8_t* out,
                                  std::size_t room) {
  const char* const begin = rest.data() + 1;
  const char* const end = rest.data() + close;
  const std::ptrdiff_t n = scan_compact_on(path, begin, end, out, room);
  return n >= 0 ? n : scan_spaced(rest.data(), out);  // one value per number, each ending at a ',' or the end
}

std::ptrdiff_t scan_byte_array_on(ByteArrayScan path, std::string_view rest, std::size_t close, std::uint8_t* out) {
  return scan_byte_array_on(path, rest, close, out, close / 2 + 1);
}

std::ptrdiff_t scan_byte_array(std::string_view rest, std::size_t close, std::uint8_t* out, std::size_t room) {
  return scan_byte_array_on(has_avx2() ? ByteArrayScan::avx2 : ByteArrayScan::scalar, rest, close, out, room);
}

std::ptrdiff_t scan_byte_array(std::string_view rest, std::size_t close, std::uint8_t* out) {
  return scan_byte_array(rest, close, out, close / 2 + 1);
}

}  // namespace miner::json
