/*
 * Computes the proof of work on the CPU: the header fields are hashed into a mining input, that
 * input and a nonce seed a chain of BLAKE3 hashes, and the chain's last hash is compared with the
 * target.
 */
#include "core/pow.h"

#include <algorithm>
#include <array>

#include "core/blake3_digest.h"

namespace miner {
namespace {

// Shifting gives the least significant byte first whatever the host's byte order.
void put_le64(std::uint8_t* out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

Hash32 compute_mining_input(const Hash32& prev_header_hash, const Hash32& chaining_value, const Hash32& state_root,
                            std::uint64_t timestamp, const Hash32& target) {
  // Four 32-byte hashes and an 8-byte timestamp fill all 136 bytes, so nothing uninitialised is
  // hashed.
  std::array<std::uint8_t, 136> message;
  std::copy(prev_header_hash.begin(), prev_header_hash.end(), message.begin());
  std::copy(chaining_value.begin(), chaining_value.end(), message.begin() + 32);
  std::copy(state_root.begin(), state_root.end(), message.begin() + 64);
  put_le64(message.data() + 96, timestamp);
  std::copy(target.begin(), target.end(), message.begin() + 104);
  return blake3_of(message);
}

Hash32 pow_hash(const Hash32& mining_input, std::uint64_t nonce, std::uint32_t iters) {
  std::array<std::uint8_t, 40> seed;
  std::copy(mining_input.begin(), mining_input.end(), seed.begin());
  put_le64(seed.data() + 32, nonce);
  Hash32 h = blake3_of(seed);
  // Each step needs the previous hash; with iters 0 the seed's hash is returned.
  for (std::uint32_t i = 0; i < iters; ++i) h = blake3_of(h);
  return h;
}

bool meets_target(const Hash32& hash, const Hash32& target) {
  for (std::size_t i = 0; i < hash.size(); ++i) {
    if (hash[i] != target[i]) return hash[i] < target[i];
  }
  // Equal values do not meet the target.
  return false;
}

}  // namespace miner
