/*
 * Wraps the C hasher's state: update returns the same object for chaining, and finalize leaves the
 * state intact, so more data can follow.
 */
#include "core/blake3_digest.h"

namespace miner {

Blake3::Blake3() { blake3_hasher_init(&state_); }

Blake3& Blake3::update(std::span<const std::uint8_t> data) {
  blake3_hasher_update(&state_, data.data(), data.size());
  return *this;
}

Hash32 Blake3::finalize() const {
  Hash32 out;
  blake3_hasher_finalize(&state_, out.data(), out.size());
  return out;
}

Hash32 blake3_of(std::span<const std::uint8_t> data) { return Blake3().update(data).finalize(); }

}  // namespace miner
