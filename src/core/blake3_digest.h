// Standard unkeyed BLAKE3-256 over the official C implementation.
#pragma once

#include <blake3.h>

#include <span>

#include "core/types.h"

namespace miner {

// One-shot hash of `data`.
Hash32 blake3_of(std::span<const std::uint8_t> data);

// Incremental hasher: feeding pieces in order equals hashing their concatenation.
class Blake3 {
 public:
  Blake3();
  Blake3& update(std::span<const std::uint8_t> data);
  Hash32 finalize() const;

 private:
  blake3_hasher state_;
};

}  // namespace miner
