// Fast reading of byte arrays (JSON arrays of integers 0-255) straight from the document text,
// beside the On-Demand reader: they are the bulk of every batch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace miner::json {

// Reads the array whose '[' starts `rest` and whose first ']' is at offset `close`, storing the
// values through `out`, which must have room for close / 2 + 1 of them (n values take at least 2n
// characters up to the ']'). Returns the number of values, or -1 when the text is anything but such
// an array; the caller then reads it element-wise for an exact message. `rest` must be followed by
// at least 64 readable padding bytes, as simdjson's padded strings are.
std::ptrdiff_t scan_byte_array(std::string_view rest, std::size_t close, std::uint8_t* out);
// The same with room through `out` for `room` values only, at least as many as the array's commas
// and one.
std::ptrdiff_t scan_byte_array(std::string_view rest, std::size_t close, std::uint8_t* out, std::size_t room);

// How the compact form is read: word by word, or with AVX2 where the processor has it (the
// default on those that do). The results are the same; the choice is for tests and benchmarks.
enum class ByteArrayScan { scalar, avx2 };
// Whether this processor can take `path`.
bool byte_array_scan_available(ByteArrayScan path);
// scan_byte_array on `path`, which must be available; `room` as above (close / 2 + 1 by default).
std::ptrdiff_t scan_byte_array_on(ByteArrayScan path, std::string_view rest, std::size_t close, std::uint8_t* out);
std::ptrdiff_t scan_byte_array_on(ByteArrayScan path, std::string_view rest, std::size_t close, std::uint8_t* out,
                                  std::size_t room);

}  // namespace miner::json
