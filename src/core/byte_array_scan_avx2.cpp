#include "core/byte_array_scan_avx2.h"

#if defined(__x86_64__)
#include <immintrin.h>

#include <array>
#include <bit>
#include <cstring>

namespace miner::json {
namespace {

// For each 8-bit mask, the indices of its set bits in order, then zeros: pshufb's left-packing
// of the bytes a mask selects.
constexpr std::array<std::uint64_t, 256> kPackIndices = [] {
  std::array<std::uint64_t, 256> table{};
  for (unsigned mask = 0; mask < 256; ++mask) {
    std::uint64_t indices = 0;
    unsigned slot = 0;
    for (unsigned bit = 0; bit < 8; ++bit) {
      if (mask & (1u << bit)) indices |= std::uint64_t{bit} << (8 * slot++);
    }
    table[mask] = indices;
  }
  return table;
}();

// `cur` shifted by N bytes towards its end, the last N bytes of `prev` coming in at its start.
template <int N>
__attribute__((target("avx2"))) __m256i preceding(__m256i cur, __m256i prev) {
  return _mm256_alignr_epi8(cur, _mm256_permute2x128_si256(prev, cur, 0x21), 16 - N);
}

// Stores the bytes of `lane` that the 16 bits of `mask` select, in order, at `out`; eight bytes
// may be written past them while `room` allows, the rest go one at a time.
__attribute__((target("avx2"))) std::uint8_t* pack(__m128i lane, unsigned mask, std::uint8_t* out,
                                                   const std::uint8_t* room) {
  for (int half = 0; half < 2; ++half) {
    const unsigned bits = (mask >> (8 * half)) & 0xFF;
    const __m128i indices = _mm_add_epi8(_mm_cvtsi64_si128(static_cast<long long>(kPackIndices[bits])),
                                         _mm_set1_epi8(static_cast<char>(8 * half)));
    const __m128i packed = _mm_shuffle_epi8(lane, indices);
    const int count = std::popcount(bits);
    if (room - out >= 8) {
      _mm_storel_epi64(reinterpret_cast<__m128i*>(out), packed);
    } else {
      std::uint8_t bytes[16];
      _mm_storeu_si128(reinterpret_cast<__m128i*>(bytes), packed);
      std::memcpy(out, bytes, static_cast<std::size_t>(count));
    }
    out += count;
  }
  return out;
}

}  // namespace

// 32 bytes at a time: digits and commas as bit masks, every number's value computed in place at
// the separator that ends it (its ',' or the closing ']'), the values then packed out in order.
// A block's faults are found before its values are stored, so stores never pass the room.
__attribute__((target("avx2"))) std::ptrdiff_t scan_compact_avx2(const char* begin, const char* end, std::uint8_t* out,
                                                                 std::size_t room_values) {
  if (begin == end) return 0;
  std::uint8_t* const first = out;
  const std::uint8_t* const room = first + room_values;
  const __m256i zero_char = _mm256_set1_epi8('0');
  const __m256i nine = _mm256_set1_epi8(9);
  const __m256i comma = _mm256_set1_epi8(',');
  const __m256i two = _mm256_set1_epi8(2);
  const __m256i fifty_five = _mm256_set1_epi8(55);
  // a * 100 modulo 256 for a hundreds digit a; only 0-2 are kept.
  const __m256i hundreds = _mm256_setr_epi8(
      0, 100, static_cast<char>(200), 44, static_cast<char>(144), static_cast<char>(244), 88, static_cast<char>(188),
      32, static_cast<char>(132), 0, 0, 0, 0, 0, 0, 0, 100, static_cast<char>(200), 44, static_cast<char>(144),
      static_cast<char>(244), 88, static_cast<char>(188), 32, static_cast<char>(132), 0, 0, 0, 0, 0, 0);
  __m256i prev_digits = _mm256_setzero_si256();  // the '[' before `begin`: no digit
  __m256i prev_is_digit = _mm256_setzero_si256();
  std::uint32_t prev_d = 0;           // digit bits of the previous block
  std::uint32_t prev_zero_start = 0;  // bits of its numbers that start with '0'
  for (const char* block = begin; block <= end; block += 32) {
    const __m256i text = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block));
    const __m256i value_of = _mm256_sub_epi8(text, zero_char);
    const __m256i is_digit = _mm256_cmpeq_epi8(_mm256_min_epu8(value_of, nine), value_of);
    const __m256i digits = _mm256_and_si256(value_of, is_digit);     // non-digits as 0
    const std::size_t left = static_cast<std::size_t>(end - block);  // the ']' is at bit `left`
    const std::uint32_t inside = left >= 32 ? ~0u : (1u << left) - 1;
    const std::uint32_t close = left >= 32 ? 0 : 1u << left;
    const auto d = static_cast<std::uint32_t>(_mm256_movemask_epi8(is_digit)) & inside;
    const auto c = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(text, comma))) & inside;
    if ((d | c) != inside) return -1;  // something other than digits and commas
    const std::uint32_t separators = c | close;
    const std::uint64_t history = (std::uint64_t{d} << 32) | prev_d;
    const auto d1 = static_cast<std::uint32_t>(history >> 31);  // a digit just before
    const auto d2 = static_cast<std::uint32_t>(history >> 30);
    const auto d3 = static_cast<std::uint32_t>(history >> 29);
    const std::uint32_t zeros =
        static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(text, zero_char))) & inside;
    const std::uint32_t zero_start = zeros & ~d1;
    const std::uint32_t leading_zero = d & ((zero_start << 1) | (prev_zero_start >> 31));
    // Values at the separators: c the digit before, b and a the ones before it, when they are
    // part of the same number.
    const __m256i c_digit = preceding<1>(digits, prev_digits);
    const __m256i b_digit = preceding<2>(digits, prev_digits);
    const __m256i a_digit = _mm256_and_si256(preceding<3>(digits, prev_digits), preceding<2>(is_digit, prev_is_digit));
    const __m256i b2 = _mm256_add_epi8(b_digit, b_digit);
    const __m256i b8 = _mm256_add_epi8(_mm256_add_epi8(b2, b2), _mm256_add_epi8(b2, b2));
    const __m256i low = _mm256_add_epi8(_mm256_add_epi8(b8, b2), c_digit);  // 10b + c, at most 99
    const __m256i value = _mm256_add_epi8(_mm256_shuffle_epi8(hundreds, a_digit), low);
    const __m256i over =
        _mm256_or_si256(_mm256_cmpgt_epi8(a_digit, two),
                        _mm256_and_si256(_mm256_cmpeq_epi8(a_digit, two), _mm256_cmpgt_epi8(low, fifty_five)));
    const std::uint32_t too_big = static_cast<std::uint32_t>(_mm256_movemask_epi8(over)) & separators;
    // Empty numbers, four digits or more, a leading zero, a value above 255.
    if ((separators & ~d1) | (d & d1 & d2 & d3) | leading_zero | too_big) return -1;
    out = pack(_mm256_castsi256_si128(value), separators & 0xFFFF, out, room);
    out = pack(_mm256_extracti128_si256(value, 1), separators >> 16, out, room);
    prev_digits = digits;
    prev_is_digit = is_digit;
    prev_d = d;
    prev_zero_start = zero_start;
  }
  return out - first;
}

}  // namespace miner::json

#endif  // __x86_64__
