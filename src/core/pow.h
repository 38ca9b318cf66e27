// The proof-of-work scheme: mining input, chained hash, target test. The CPU reference
// for the device; the running miner hashes only on the device.
#pragma once

#include <cstdint>

#include "core/types.h"

namespace miner {

inline constexpr std::uint32_t POW_ITERS = 1000000;

// BLAKE3 of prev_header_hash || chaining_value || state_root || le64(timestamp) || target.
Hash32 compute_mining_input(const Hash32& prev_header_hash, const Hash32& chaining_value, const Hash32& state_root,
                            std::uint64_t timestamp, const Hash32& target);

// h = BLAKE3(input || le64(nonce)), then `iters` times h = BLAKE3(h).
Hash32 pow_hash(const Hash32& mining_input, std::uint64_t nonce, std::uint32_t iters);

// hash < target as 256-bit big-endian numbers, byte 0 most significant.
bool meets_target(const Hash32& hash, const Hash32& target);

}  // namespace miner
