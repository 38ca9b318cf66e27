// Compact JSON text, written straight to a string.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace miner {

// Bytes as a JSON array of decimal integers, no spaces: [0,17,255]; no bytes give [].
void append_byte_array(std::string& out, std::span<const std::uint8_t> bytes);

}  // namespace miner
