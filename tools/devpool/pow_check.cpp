#include "pow_check.h"

#include <cstring>

// The library's one-block compression (blake3_dispatch.c picks its fastest form for the CPU at
// run time). Declared here because its header, blake3_impl.h, is the library's internal C header.
extern "C" void blake3_compress_in_place(std::uint32_t cv[8], const std::uint8_t block[64], std::uint8_t block_len,
                                         std::uint64_t counter, std::uint8_t flags);

namespace miner::devpool {
namespace {

constexpr std::uint32_t kIv[8] = {0x6A09E667u, 0xBB67AE85u, 0x3C6EF372u, 0xA54FF53Au,
                                  0x510E527Fu, 0x9B05688Cu, 0x1F83D9ABu, 0x5BE0CD19u};
// A message of at most one block is one chunk of one block, and that block is the root.
constexpr std::uint8_t kOneBlockFlags = 1 | 2 | 8;  // CHUNK_START | CHUNK_END | ROOT

void put_words(std::uint8_t* out, const std::uint32_t* words) {
  for (int i = 0; i < 8; ++i)
    for (int b = 0; b < 4; ++b) out[4 * i + b] = static_cast<std::uint8_t>(words[i] >> (8 * b));
}

void compress(std::uint32_t* cv, const std::uint8_t* block, std::uint8_t block_len) {
  std::memcpy(cv, kIv, sizeof kIv);
  blake3_compress_in_place(cv, block, block_len, 0, kOneBlockFlags);
}

}  // namespace

Hash32 check_pow_hash(const Hash32& mining_input, std::uint64_t nonce, std::uint32_t iters) {
  // The block beyond the message stays zero, as the library pads a short block.
  std::uint8_t block[64] = {};
  std::memcpy(block, mining_input.data(), 32);
  for (int i = 0; i < 8; ++i) block[32 + i] = static_cast<std::uint8_t>(nonce >> (8 * i));
  std::uint32_t cv[8];
  compress(cv, block, 40);
  std::memset(block + 32, 0, 8);
  for (std::uint32_t i = 0; i < iters; ++i) {
    put_words(block, cv);
    compress(cv, block, 32);
  }
  Hash32 out;
  put_words(out.data(), cv);
  return out;
}

}  // namespace miner::devpool
