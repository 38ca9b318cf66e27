// The proof of work of a submitted nonce, as the pool checks it on every share and block: the
// same chain as core's pow_hash, one library compression per hash instead of a whole hasher
// (set-up, update, finalize) per hash. Both use the BLAKE3 library, so they are checked against
// each other and against the known answers.
#pragma once

#include <cstdint>

#include "core/types.h"

namespace miner::devpool {

// h = BLAKE3(mining_input || le64(nonce)), then `iters` times h = BLAKE3(h).
Hash32 check_pow_hash(const Hash32& mining_input, std::uint64_t nonce, std::uint32_t iters);

}  // namespace miner::devpool
