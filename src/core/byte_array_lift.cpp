#include "core/byte_array_lift.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

namespace miner::json {
namespace {

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL;

// High bits of the bytes of `word` that are commas, and of those that are neither digit nor comma.
struct Classes {
  std::uint64_t commas;
  std::uint64_t others;
};
Classes classify(std::uint64_t word) {
  const std::uint64_t x = word ^ (kOnes * '0');  // digits become 0-9
  const std::uint64_t non_digit = ((x & kLow7) + (kLow7 - kOnes * 9)) | x;
  const std::uint64_t c = word ^ (kOnes * ',');  // commas become 0
  const std::uint64_t comma = ~(((c & kLow7) + kLow7) | c) & (kOnes * 0x80);
  return {comma, non_digit & ~comma & (kOnes * 0x80)};
}

// How many bytes of `word` have their high bit set, of those that may (as classify() gives them).
std::size_t count_high(std::uint64_t high) { return static_cast<std::size_t>(((high >> 7) * kOnes) >> 56); }

// The first byte from `p` that is neither a digit nor a comma, and the commas before it; reads
// whole words, at most 7 bytes past that byte.
const char* skip_digits_and_commas(const char* p, std::size_t& commas) {
  static_assert(std::endian::native == std::endian::little);
  for (;;) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    const Classes classes = classify(word);
    if (classes.others != 0) {
      const int stop = std::countr_zero(classes.others);
      commas += count_high(classes.commas & ((std::uint64_t{1} << stop) - 1));
      return p + stop / 8;
    }
    commas += count_high(classes.commas);
    p += 8;
  }
}

}  // namespace

LiftedArrays LiftedArrays::lift(std::span<char> text) {
  LiftedArrays lifted;
  lifted.text_ = text.data();
  if (text.size() >= std::numeric_limits<std::uint32_t>::max()) return lifted;
  char* const begin = text.data();
  char* const end = begin + text.size();
  // String state as the parser decides it: a backslash takes the next character whatever it is,
  // and every other quote opens or closes a string.
  for (char* p = begin; p < end;) {
    switch (*p) {
      case '"':
        for (++p; p < end && *p != '"'; ++p) {
          if (*p == '\\') ++p;
        }
        ++p;
        break;
      case '\\':
        p += 2;
        break;
      case '[': {
        std::size_t commas = 0;
        char* const close = const_cast<char*>(skip_digits_and_commas(p + 1, commas));
        if (close < end && *close == ']' && close > p + 1) {
          lifted.arrays_.push_back({static_cast<std::uint32_t>(p - begin), static_cast<std::uint32_t>(commas + 1)});
          *p = '"';
          *close = '"';
          p = close + 1;
        } else {
          p = std::min(close, end);
        }
        break;
      }
      default:
        ++p;
    }
  }
  return lifted;
}

void LiftedArrays::restore() {
  for (const Array& array : arrays_) {
    char* const open = text_ + array.start;
    std::size_t commas = 0;
    *open = '[';
    *const_cast<char*>(skip_digits_and_commas(open + 1, commas)) = ']';
  }
  arrays_.clear();
  next_ = 0;
}

std::size_t LiftedArrays::at(const char* quote) const {
  if (arrays_.empty() || quote < text_) return 0;
  const std::size_t offset = static_cast<std::size_t>(quote - text_);
  if (next_ < arrays_.size() && arrays_[next_].start == offset) return arrays_[next_++].values;
  const auto found = std::lower_bound(arrays_.begin(), arrays_.end(), offset,
                                      [](const Array& array, std::size_t at) { return array.start < at; });
  if (found == arrays_.end() || found->start != offset) return 0;
  next_ = static_cast<std::size_t>(found - arrays_.begin()) + 1;
  return found->values;
}

}  // namespace miner::json
