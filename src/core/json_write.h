// Compact JSON text, written straight to a string: no white space, no intermediate tree.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/batch.h"

namespace miner {

// `text` as a JSON string with its quotes. Escapes `"`, `\` and control characters (\b \f \n \r \t,
// others as \u00XX); everything else is copied. Each maximal invalid UTF-8 sequence becomes U+FFFD,
// so the output is valid JSON and valid UTF-8 for any input bytes.
void append_json_string(std::string& out, std::string_view text);

// Decimal, no sign, no leading zeros.
void append_u64(std::string& out, std::uint64_t value);

// Bytes as a JSON array of decimal integers, no spaces: [0,17,255]; no bytes give [].
void append_byte_array(std::string& out, std::span<const std::uint8_t> bytes);

// The batch document with members in declaration order at every level (the node submission).
void write_batch(std::string& out, const Batch& batch);

// The same document with the members of every object in ascending byte order of their names, as a
// value tree with sorted objects prints it (the batch inside pool submission bodies).
void write_batch_sorted(std::string& out, const Batch& batch);

}  // namespace miner
