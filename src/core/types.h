// The raw byte values of the chain data model.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace miner {

// Exactly 32 bytes: hashes, targets, salts, commitments, roots.
using Hash32 = std::array<std::uint8_t, 32>;
// A 32-byte payout address; its checksum is never stored.
using Address = Hash32;
// A variable-length byte sequence.
using ByteString = std::vector<std::uint8_t>;

}  // namespace miner
