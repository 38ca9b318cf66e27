// Byte arrays taken out of a document's structure before it is parsed. Each array outside strings
// whose contents are only digits and commas ("[12,0,255]") has its two brackets turned into
// quotes, so the parser indexes one string where it would index a comma per byte, and the reader
// decodes the digits from the text where the record wants bytes. Nothing else changes: every
// offset, line and column stays, and restore() gives back the exact text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace miner::json {

class LiftedArrays {
 public:
  // Lifts the arrays of `text` in place. The byte just past `text` must be readable and neither
  // digit nor comma (simdjson's zeroed padding is), and 7 more after it. Nothing is lifted from a
  // text of 4 GiB or more.
  static LiftedArrays lift(std::span<char> text);

  // Puts every bracket back; afterwards nothing is lifted.
  void restore();

  // When `quote` (a '"' in the text) opens a lifted array, the number of values it holds if it
  // holds values at all (its commas and one); otherwise 0. Cheapest when asked in text order.
  std::size_t at(const char* quote) const;
  std::size_t size() const { return arrays_.size(); }

 private:
  struct Array {
    std::uint32_t start;   // offset of the opening bracket
    std::uint32_t values;  // commas and one
  };
  char* text_ = nullptr;
  std::vector<Array> arrays_;     // ascending
  mutable std::size_t next_ = 0;  // the first one not yet asked for
};

}  // namespace miner::json
