// The device self-test: every known answer of the proof of work ground on the device, as a counted
// wave of one nonce against an all-ff target, and one counted wave stopped by its abort flag in the
// middle of its chain, for each kernel variant of the build. The counted waves are the ones mining
// runs.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "mining/ports.h"
#include "util/clock.h"
#include "util/console.h"

namespace miner {

// A kernel variant the self-test checks: its name in the output lines and a device that grinds with it.
struct KernelVariant {
  std::string_view name;
  GrindDevice& device;
};

// The abort check's wave: one nonce whose chain of kAbortCheckIters re-hashes cannot end (about
// 3 s of one CPU core on the stand-in, longer on one GPU thread) before the deadline the device
// is given, kAbortCheckAfter after the wave is launched, raises the abort flag. A device that
// never reads the flag ends the wave after that chain, and the check fails.
inline constexpr std::uint32_t kAbortCheckIters = 1u << 24;
inline constexpr Clock::Duration kAbortCheckAfter = std::chrono::milliseconds(50);

struct SelfTestResult {
  std::size_t checks = 0;  // known answers and abort checks, times variants
  std::size_t failed = 0;  // wrong hashes, wrong or missing nonces, waves not stopped and failed waves

  bool passed() const { return checks > 0 && failed == 0; }
  int exit_status() const { return passed() ? 0 : 1; }
};

// For each variant in turn: grinds each known answer with `threads_per_block` on the counted wave
// the miner's default mode runs (one result, not abortable), then the abort check on the counted
// wave --responsive runs (abortable, collecting), whose deadline is `clock`'s now plus
// kAbortCheckAfter; the abort flag is cleared before and after it. Prints, on standard output,
// one line per check ("<prefix> kernel=NAME input=... nonce=N iters=N expected=HEX got=HEX ok",
// "<prefix> kernel=NAME abort=mid-wave iters=N expected=stopped got=stopped ok", or "MISMATCH"
// with the reason) and then the verdict line. `prefix` begins every line. Fetches, submits and
// mines nothing.
SelfTestResult run_self_test(std::span<const KernelVariant> variants, std::int32_t threads_per_block,
                             std::string_view prefix, Clock& clock, Console& console);

}  // namespace miner
