// Hex codec and the parsers for 32-byte hex fields and payout addresses.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "core/types.h"
#include "util/error.h"

namespace miner {

// Two characters per byte, either case. Fails with "Odd number of digits" or
// "Invalid character 'c' at position n".
Result<ByteString> decode_hex(std::string_view text);

// Two lowercase digits per byte, high nibble first.
std::string encode_hex(std::span<const std::uint8_t> bytes);

// A work document's 64-hex field (`target`, `share_target`).
Result<Hash32> parse_hex32_field(std::string_view text, std::string_view field);

// 64 hex characters, or 72 ending in the first 4 bytes of BLAKE3(address) as checksum.
// Callers trim white space first.
Result<Address> parse_address(std::string_view text);

}  // namespace miner
