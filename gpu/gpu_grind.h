// The device boundary: one wave of the proof-of-work grind. The CUDA module (grind.cu) and the
// host stand-in (grind_host.cpp) both implement it, with identical results for identical arguments;
// the build links one of them.
#pragma once

#include <cstdint>

// Grinds the `count` nonces start_nonce, start_nonce + 1, ... (modulo 2^64), each a chain of
// `iters` re-hashes after the first, against `target` (hash < target, big-endian bytes).
// `threads_per_block` below 1 means 128. Blocks the calling thread for the whole wave; one caller
// at a time.
// Returns 1 when a nonce met the target: one qualifying nonce (not necessarily the lowest) and its
// hash are written to *out_nonce and out_hash[0..32). Returns 0 when none did, -1 when the device
// failed or cannot run the launch shape (a line "gpu_grind CUDA error: ..." went to stderr); on 0
// and -1 the outputs are untouched. The wave runs the kernel variant gpu_select_kernel chose.
extern "C" int gpu_grind(const std::uint8_t* mining_input, const std::uint8_t* target, std::uint64_t start_nonce,
                         std::uint32_t iters, std::uint32_t count, std::int32_t threads_per_block,
                         std::uint64_t* out_nonce, std::uint8_t* out_hash);

// The same wave as gpu_grind (same arguments, same chains, same claim), which also writes to
// *out_ground the number of nonces whose chain was ground to the end: below `count` when threads
// skipped their nonce because the found flag or the abort flag was already set, or stopped on the
// abort flag mid-chain. With `abortable` nonzero, every thread reads the module's abort flag before
// its chain and again every 4096 compressions, and stops when it is raised.
// Returns 1, 0 and -1 as gpu_grind does, with the same error line ("gpu_grind CUDA error: ...");
// on -1 *out_ground is untouched, on 1 and 0 it is set. Returns 2 when the wave was abortable, no
// nonce met the target and some thread stopped on the abort flag; on 2 *out_ground is set and the
// other outputs are untouched. Blocks the calling thread; one
// caller at a time, shared with gpu_grind.
extern "C" int gpu_grind_counted(const std::uint8_t* mining_input, const std::uint8_t* target,
                                 std::uint64_t start_nonce, std::uint32_t iters, std::uint32_t count,
                                 std::int32_t threads_per_block, std::int32_t abortable, std::uint64_t* out_nonce,
                                 std::uint8_t* out_hash, std::uint64_t* out_ground);

// The most results a collecting wave keeps (gpu_grind_collect's max_results).
inline constexpr std::uint32_t GPU_MAX_WAVE_RESULTS = 16;

// One result a collecting wave kept: a qualifying nonce and its hash.
struct GpuWaveResult {
  std::uint64_t nonce;
  std::uint8_t hash[32];
};

// gpu_grind_counted's wave that keeps up to `max_results` (1 .. GPU_MAX_WAVE_RESULTS) of its
// qualifying nonces. With max_results 1 it is gpu_grind_counted's wave exactly: the one claim goes
// to out_results[0] and *out_qualifying is 1 (the threads that skipped their nonce on the found
// flag never learn whether it qualified). Above 1 the found flag stops no thread: every nonce
// below `count` is ground to its end (unless the wave is aborted), and each qualifying thread
// takes the next slot of a claim counter; the first max_results slots are written to
// out_results[0 .. kept) in the order they were claimed, which is not nonce order, and
// *out_qualifying is the counter's final value (kept = min(*out_qualifying, max_results)).
// Returns 1 when some result was kept, also when the wave was then aborted (the results it kept
// are returned, and *out_ground counts the chains ground before the stop); 0 and 2 as
// gpu_grind_counted does, with *out_qualifying 0; -1 as gpu_grind_counted does, and also for a
// max_results of 0 or above GPU_MAX_WAVE_RESULTS ("gpu_grind CUDA error: invalid argument"). On 0
// and 2 out_results is untouched, on -1 every output is. Blocks the calling thread; one caller
// at a time, shared with gpu_grind and gpu_grind_counted.
extern "C" int gpu_grind_collect(const std::uint8_t* mining_input, const std::uint8_t* target,
                                 std::uint64_t start_nonce, std::uint32_t iters, std::uint32_t count,
                                 std::int32_t threads_per_block, std::int32_t abortable, std::uint32_t max_results,
                                 GpuWaveResult* out_results, std::uint32_t* out_qualifying, std::uint64_t* out_ground);

// The abort flag read by abortable waves (on the CUDA device a word of mapped pinned host memory
// that the module allocates once). Raising and clearing are safe from any thread at any time, also
// while a wave runs; a raised flag stays raised, and stops every abortable wave, until cleared.
extern "C" void gpu_abort_raise(void);
extern "C" void gpu_abort_clear(void);

// What the current device is: its streaming multiprocessors (the stand-in: its worker threads),
// the threads it can keep resident at once, and its name, NUL-terminated.
struct GpuDeviceInfo {
  unsigned sm_count;
  unsigned max_resident_threads;
  char name[256];
};

// Fills *out for the current device. Returns 0 on success, -1 when the device cannot be queried
// (a line "gpu_device_info CUDA error: ..." went to stderr); on -1 *out is untouched.
extern "C" int gpu_device_info(GpuDeviceInfo* out);

// The kernel variants of the build, each computing the same chains with different instructions.
// Number 0 is the default for the card (the one a run uses unless told otherwise); 1 and up name
// the variants themselves. Every launch entry (gpu_grind, gpu_grind_counted, gpu_grind_collect)
// has its own kernel of each variant.
enum GpuKernel {
  GPU_KERNEL_DEFAULT = 0,  // IMAD-balanced on compute capability 8.x (sm_86), plain elsewhere and on the host
  GPU_KERNEL_PLAIN = 1,    // the compression as the compiler chooses its instructions
  GPU_KERNEL_IMAD = 2,     // additions and every rotation by 7 as multiply-adds (the FMA pipe)
  GPU_KERNEL_IMAD7 = 3,    // as GPU_KERNEL_IMAD, with the rotation by 7 of one G step in 8 left a rotation
};

// How many kernel numbers the build has, 0 included: the valid numbers are 0 .. count - 1.
extern "C" int gpu_kernel_count(void);

// The short name of kernel number `kernel` ("default", "plain", "imad", "imad7"), or a null pointer for a
// number the build does not have. The text is static.
extern "C" const char* gpu_kernel_name(int kernel);

// Makes every later wave, from any launch entry of this module, run kernel number `kernel`.
// Returns 0, or -1 for a number the build does not have (the selection is then unchanged). Before
// any call the selection is 0. Called from the thread that launches the waves.
extern "C" int gpu_select_kernel(int kernel);
