/*
 * Adapts the module's C-style gpu_ calls to the GrindDevice port. Both ways of grinding go through
 * grind_counted, which selects the object's kernel if it has one, arms the deadline, runs the wave
 * and turns the return code and result slots into a CountedWave. The kernel choice and the abort
 * flag are the module's, shared by the device objects; an object holds only its optional kernel
 * number.
 */
#include "mining/gpu_device.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "gpu/gpu_grind.h"
#include "gpu/kernel_variants.h"
#include "util/alarm.h"

#ifndef MINER_HOST_DEVICE
#error "MINER_HOST_DEVICE says which device this adapter is built over (1: the host stand-in, 0: the CUDA module)"
#endif

namespace miner {

static_assert(kMaxWaveResults == GPU_MAX_WAVE_RESULTS, "the device keeps as many results as a wave may ask for");

WaveResult GpuGrindDevice::grind(const Hash32& mining_input, const Hash32& target, std::uint64_t start_nonce,
                                 std::uint32_t iters, std::uint32_t count, std::int32_t threads_per_block) {
  const CountedWave wave = grind_counted(mining_input, target, start_nonce, iters, count, threads_per_block, {});
  if (const auto* found = std::get_if<NonceFound>(&wave.result)) return *found;
  if (std::holds_alternative<NothingFound>(wave.result)) return NothingFound{};
  if (const auto* failed = std::get_if<DeviceFailed>(&wave.result)) return *failed;
  return DeviceFailed{2};  // a wave that cannot be aborted reported an abort: the device broke its contract
}

CountedWave GpuGrindDevice::grind_counted(const Hash32& mining_input, const Hash32& target, std::uint64_t start_nonce,
                                          std::uint32_t iters, std::uint32_t count, std::int32_t threads_per_block,
                                          const WaveLimits& limits) {
  // Selected anew for each wave, because another object or select_kernel may have changed the
  // module's choice since the last one.
  if (kernel_ && gpu_select_kernel(*kernel_) != 0) return {DeviceFailed{-1}, 0, {}, 0};
  std::optional<Alarm> deadline;
  // A deadline counts only for an abortable wave. The timer just raises the module's flag; the
  // stop comes back as return code 2 below.
  if (limits.abortable && limits.deadline) deadline.emplace(*limits.deadline, [] { gpu_abort_raise(); });
  // Has room for the largest wave, so limits.max_results has to stay within GPU_MAX_WAVE_RESULTS.
  GpuWaveResult results[GPU_MAX_WAVE_RESULTS];
  std::uint32_t qualifying = 0;
  std::uint64_t ground = 0;
  const int rc = gpu_grind_collect(mining_input.data(), target.data(), start_nonce, iters, count, threads_per_block,
                                   limits.abortable ? 1 : 0, limits.max_results, results, &qualifying, &ground);
  if (rc == 0) return {NothingFound{}, ground, {}, 0};
  if (rc == 2) return {WaveAborted{}, ground, {}, 0};
  if (rc != 1) return {DeviceFailed{rc}, 0, {}, 0};
  std::vector<NonceFound> kept;
  // `qualifying` counts finds beyond the slots too: with 10 qualifying and max_results 4, four are
  // copied and 10 is still reported.
  for (std::uint32_t k = 0; k < std::min(qualifying, limits.max_results); ++k) {
    NonceFound found{results[k].nonce, {}};
    std::copy(std::begin(results[k].hash), std::end(results[k].hash), found.hash.begin());
    kept.push_back(found);
  }
  if (kept.empty()) return {DeviceFailed{rc}, 0, {}, 0};  // a claim without a record breaks the device's contract
  // A single result travels in `result` alone, with `kept` empty; wave_results in grind.cpp falls
  // back to it.
  if (limits.max_results <= 1) return {kept.front(), ground, {}, 0};
  // The device fills its slots in the order its threads claimed them; the wave's order starts at
  // start_nonce, so a wave that crosses 2^64 puts its wrapped nonces last.
  std::sort(kept.begin(), kept.end(), [start_nonce](const NonceFound& a, const NonceFound& b) {
    // Unsigned subtraction gives each nonce's offset in the wave: from start 2^64-2, nonce 2^64-1
    // is at 1 and nonce 0 at 2.
    return a.nonce - start_nonce < b.nonce - start_nonce;
  });
  return {kept.front(), ground, kept, qualifying};
}

void GpuGrindDevice::raise_abort() { raise_abort_flag(); }

void GpuGrindDevice::raise_abort_flag() { gpu_abort_raise(); }

void GpuGrindDevice::clear_abort() { gpu_abort_clear(); }

Result<DeviceInfo> GpuGrindDevice::device_info() {
  GpuDeviceInfo raw{};
  const int rc = gpu_device_info(&raw);
  if (rc != 0) return Error("the device could not be queried (device error " + std::to_string(rc) + ")");
  raw.name[sizeof raw.name - 1] = '\0';  // a name that filled the field still ends
  return DeviceInfo{raw.sm_count, raw.max_resident_threads, raw.name};
}

int GpuGrindDevice::kernel_count() { return gpu_kernel_count(); }

std::string GpuGrindDevice::kernel_name(int kernel) {
  const char* name = gpu_kernel_name(kernel);
  // A std::string must not be built from a null pointer, so a kernel without a name gives an empty
  // one.
  return name != nullptr ? std::string(name) : std::string();
}

std::optional<int> GpuGrindDevice::resolved_kernel(int kernel, std::optional<unsigned> cc_major) {
  // An explicit number passes through unchecked; select_kernel is where an unknown one is refused.
  if (kernel != GPU_KERNEL_DEFAULT) return kernel;
#if MINER_HOST_DEVICE
  (void)cc_major;
  return GPU_KERNEL_PLAIN;
#else
  if (!cc_major) return std::nullopt;
  return gpu::card_default_kernel(static_cast<int>(*cc_major));  // the CUDA module's own rule
#endif
}

Status GpuGrindDevice::select_kernel(int kernel) {
  if (gpu_select_kernel(kernel) == 0) return ok_status();
  std::string known;
  // Builds the list as "0 (name), 1 (name)", with the separator before every entry but the first.
  for (int k = 0; k < kernel_count(); ++k)
    known += (k == 0 ? "" : ", ") + std::to_string(k) + " (" + kernel_name(k) + ")";
  return Error("--kernel " + std::to_string(kernel) + ": this build has no such kernel; its kernels are " + known);
}

}  // namespace miner
