// Difficulty as a count of leading zero bits: a target that a uniformly random hash meets with
// probability 2^-bits, so 2^bits nonces are expected per hit.
#pragma once

#include "core/types.h"

namespace miner::devpool {

inline constexpr unsigned kMaxDifficultyBits = 255;

// 2^(256 - bits) as a 32-byte big-endian number: a hash meets it exactly when its first `bits`
// bits are zero. 0 bits gives 32 bytes 0xFF (every hash but 0xFF...FF). `bits` is at most 255.
Hash32 target_for_bits(unsigned bits);

// 2^bits: the expected number of nonces tried per hash that meets target_for_bits(bits).
double nonces_per_hit(unsigned bits);

}  // namespace miner::devpool
