// The device self-test: every known answer of the proof of work ground on the device, as a wave
// of one nonce against an all-ff target, for each kernel variant of the build.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "mining/ports.h"
#include "util/console.h"

namespace miner {

// A kernel variant the self-test checks: its name in the output lines and a device that grinds with it.
struct KernelVariant {
  std::string_view name;
  GrindDevice& device;
};

struct SelfTestResult {
  std::size_t checks = 0;  // known answers times variants
  std::size_t failed = 0;  // wrong hashes, wrong or missing nonces and failed waves

  bool passed() const { return checks > 0 && failed == 0; }
  int exit_status() const { return passed() ? 0 : 1; }
};

// Grinds each known answer on each variant with `threads_per_block` and prints, on standard
// output, one line per check ("<prefix> kernel=NAME input=... nonce=N iters=N expected=HEX
// got=HEX ok", or "MISMATCH" with the reason) and then the verdict line. `prefix` begins every
// line. Fetches, submits and starts nothing.
SelfTestResult run_self_test(std::span<const KernelVariant> variants, std::int32_t threads_per_block,
                             std::string_view prefix, Console& console);

}  // namespace miner
