// gpu_grind_counted for both devices: the collecting wave of gpu_grind_collect that keeps one result.
#include <cstring>

#include "gpu/gpu_grind.h"

extern "C" int gpu_grind_counted(const std::uint8_t* mining_input, const std::uint8_t* target,
                                 std::uint64_t start_nonce, std::uint32_t iters, std::uint32_t count,
                                 std::int32_t threads_per_block, std::int32_t abortable, std::uint64_t* out_nonce,
                                 std::uint8_t* out_hash, std::uint64_t* out_ground) {
  GpuWaveResult result;
  // The callee needs somewhere to store this count, but with one slot it can only be 0 or 1, which
  // rc already tells.
  std::uint32_t qualifying = 0;
  const int rc = gpu_grind_collect(mining_input, target, start_nonce, iters, count, threads_per_block, abortable, 1,
                                   &result, &qualifying, out_ground);
  // On 0, 2 and -1 the callee left result unwritten, so it must not be read; returning here also
  // keeps the caller's nonce and hash untouched.
  if (rc != 1) return rc;
  *out_nonce = result.nonce;
  std::memcpy(out_hash, result.hash, sizeof result.hash);
  return 1;
}
