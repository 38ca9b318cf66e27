// The compact form of a byte array read 32 bytes at a time with AVX2 (x86-64 only), for the
// processors that have it; byte_array_scan.cpp chooses it at run time.
#pragma once

#include <cstddef>
#include <cstdint>

namespace miner::json {

// As the scalar compact reader: the contents from `begin` (just after '[') to `end` (its ']'),
// integers 0-255 separated by single commas, nothing else; values through `out`, which has room
// for `room` of them, at least as many as the commas and one. Returns their number, or -1 when the
// text is not in that form. Reads up to 31 bytes past `end`. Defined on x86-64 only.
std::ptrdiff_t scan_compact_avx2(const char* begin, const char* end, std::uint8_t* out, std::size_t room);

}  // namespace miner::json
