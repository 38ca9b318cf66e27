// Hash32 values for tests, named after what they hold.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/types.h"

namespace miner::test {

// Every byte `byte`: 0x00 and 0xff are the extreme targets.
inline Hash32 filled_hash(std::uint8_t byte) {
  Hash32 h;
  h.fill(byte);
  return h;
}

// The bytes first, first + 1, ... (wrapping): distinct hashes whose every byte differs.
inline Hash32 counting_hash(std::uint8_t first) {
  Hash32 h;
  for (std::size_t i = 0; i < h.size(); ++i) h[i] = static_cast<std::uint8_t>(first + i);
  return h;
}

}  // namespace miner::test
