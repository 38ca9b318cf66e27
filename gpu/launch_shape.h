// The grid of one wave: one logical thread per nonce, in blocks of T threads. Shared by the CUDA
// launcher and the host stand-in so both accept and refuse the same shapes.
#pragma once

#include <cstdint>

namespace miner::gpu {

inline constexpr std::uint32_t kDefaultBlockSize = 128;
// Limits of every device the module is built for (compute capability 8.6 and later).
inline constexpr std::uint32_t kMaxBlockSize = 1024;
inline constexpr std::uint64_t kMaxGridBlocks = 2147483647;  // grid x dimension

// T: the requested block size, or 128 for values below 1.
constexpr std::uint32_t block_size(std::int32_t threads_per_block) {
  return threads_per_block < 1 ? kDefaultBlockSize : static_cast<std::uint32_t>(threads_per_block);
}

// B = ceil(count / T), in 64 bits: a count within T of 2^32 must not wrap to a handful of blocks.
constexpr std::uint64_t launch_blocks(std::uint32_t count, std::int32_t threads_per_block) {
  const std::uint64_t t = block_size(threads_per_block);
  return (std::uint64_t{count} + t - 1) / t;
}

// Whether the device can run the wave's grid. A grid it cannot run is a failed wave, never one
// silently skipped and counted as ground. An empty wave launches nothing, so it always fits.
constexpr bool launch_shape_fits(std::uint32_t count, std::int32_t threads_per_block) {
  return count == 0 ||
         (block_size(threads_per_block) <= kMaxBlockSize && launch_blocks(count, threads_per_block) <= kMaxGridBlocks);
}

}  // namespace miner::gpu
