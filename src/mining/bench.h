// The device bench: how fast each kernel variant of the build grinds each candidate wave on this
// card, in rounds that interleave the variants and the waves, against a target no hash can meet.
// Its waves are counted waves, as mining runs them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mining/card_readings.h"
#include "mining/ports.h"
#include "util/clock.h"
#include "util/console.h"
#include "util/error.h"
#include "util/process.h"

namespace miner {

// A kernel variant the bench runs.
struct BenchKernel {
  std::string name;  // the kernel its waves run: the card's default resolved, where the card is known
  int number;        // what --kernel takes to mine with it
  GrindDevice& device;
};

struct BenchSettings {
  std::int32_t threads_per_block = 128;
  std::uint32_t default_wave = 16384;  // the --wave value, benched beside the balanced waves
  std::uint32_t seconds = 3;           // the whole bench's time
  unsigned min_rounds = 5;
  std::string prefix = "bench:";
  std::uint32_t gpu_index = 0;  // the card nvidia-smi is asked about
  std::optional<ComputeCapability> compute_capability;
  std::optional<std::string> card_default;  // the kernel --kernel 0 runs on this card, when known
};

// The waves a bench tries, ascending and without repeats: sm_count x k x T for k = 1..8, T the
// block size (`threads_per_block` below 1 means 128), those that fit 32 bits, and `default_wave`.
std::vector<std::uint32_t> bench_waves(const DeviceInfo& info, std::int32_t threads_per_block,
                                       std::uint32_t default_wave);

// Prints, on standard output, a line naming the device; for each kernel the `--wave auto` lines of
// its calibration (its pick and its curve); a line when the chains are shortened to fit the time;
// after one discarded warm-up wave, a line per round of every (kernel, wave) once, in an
// interleaved order, with the SM clock and temperature nvidia-smi gives; one line per (kernel,
// wave) with the median, min and max over the rounds ("<prefix> wave=W kernel=NAME chains/s=X.X
// min=X.X max=X.X wave_time=X.XXXs waves=N", " auto" after the calibration's pick); and the
// closing line with the fastest, its margin over the runner-up (the best of another kernel, or
// the next wave) and what to pass. Runs at least settings.min_rounds rounds; the chains are
// shortened, from the calibration's estimates, so that they fit the seconds given, and no wave
// after the first round starts unless its last time fits before they are up. Returns 0, or 1
// after a line "<prefix> FAILED: ..." when the device could not be queried or a wave failed.
int run_bench(const Result<DeviceInfo>& info, std::span<const BenchKernel> kernels, const BenchSettings& settings,
              CommandRunner& commands, Clock& clock, Console& console);

}  // namespace miner
