#include "mining/bench.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>
#include <string>
#include <variant>

#include "core/pow.h"

namespace miner {
namespace {

std::string fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

struct Run {
  std::uint32_t wave = 0;
  std::string_view kernel;
  double chains_per_second = 0;
};

}  // namespace

std::vector<std::uint32_t> bench_waves(const DeviceInfo& info, std::int32_t threads_per_block,
                                       std::uint32_t default_wave) {
  const std::uint64_t block = threads_per_block < 1 ? 128 : static_cast<std::uint64_t>(threads_per_block);
  std::vector<std::uint32_t> waves;
  for (std::uint64_t k = 1; k <= 4; ++k) {
    const std::uint64_t wave = std::uint64_t{info.sm_count} * k * block;
    if (wave > 0 && wave <= std::numeric_limits<std::uint32_t>::max())
      waves.push_back(static_cast<std::uint32_t>(wave));
  }
  if (default_wave > 0) waves.push_back(default_wave);
  std::sort(waves.begin(), waves.end());
  waves.erase(std::unique(waves.begin(), waves.end()), waves.end());
  return waves;
}

int run_bench(const Result<DeviceInfo>& info, std::span<const KernelVariant> variants, std::int32_t threads_per_block,
              std::uint32_t default_wave, std::uint32_t seconds, std::string_view prefix, Clock& clock,
              Console& console) {
  const std::string lead(prefix);
  if (!info) {
    console.out(lead + " FAILED: " + info.error().one_line());
    return 1;
  }
  console.out(lead + " device=\"" + info->name + "\" sms=" + std::to_string(info->sm_count) + " resident_threads=" +
              std::to_string(info->max_resident_threads) + " tpb=" + std::to_string(threads_per_block) +
              " iters=" + std::to_string(POW_ITERS) + " seconds_per_run=" + std::to_string(seconds));

  // A fixed input and a zero target: no hash is below it, so every wave grinds all its chains.
  Hash32 input;
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<std::uint8_t>(i);
  const Hash32 unreachable{};
  const Clock::Duration budget = saturating_seconds(seconds);

  Run best;
  std::uint64_t next_nonce = 0;
  for (const KernelVariant& variant : variants) {
    for (const std::uint32_t wave : bench_waves(*info, threads_per_block, default_wave)) {
      const Clock::Instant start = clock.now();
      std::uint64_t waves = 0;
      Clock::Duration elapsed{0};
      do {
        const WaveResult result =
            variant.device.grind(input, unreachable, next_nonce, POW_ITERS, wave, threads_per_block);
        if (const auto* failed = std::get_if<DeviceFailed>(&result)) {
          console.out(lead + " FAILED: wave=" + std::to_string(wave) + " kernel=" + std::string(variant.name) +
                      ": the wave failed (device error " + std::to_string(failed->rc) + ")");
          return 1;
        }
        next_nonce += wave;
        ++waves;
        elapsed = clock.now() - start;
      } while (elapsed < budget);

      const double secs = std::chrono::duration<double>(elapsed).count();
      const double rate = secs > 0 ? static_cast<double>(waves) * wave / secs : 0.0;
      console.out(lead + " wave=" + std::to_string(wave) + " kernel=" + std::string(variant.name) +
                  " chains/s=" + fixed(rate, 1) + " wave_time=" + fixed(secs / static_cast<double>(waves), 3) +
                  "s waves=" + std::to_string(waves));
      if (best.wave == 0 || rate > best.chains_per_second) best = {wave, variant.name, rate};
    }
  }
  if (best.wave == 0) {
    console.out(lead + " FAILED: no wave to bench");
    return 1;
  }
  console.out(lead + " best wave=" + std::to_string(best.wave) + " kernel=" + std::string(best.kernel) +
              " chains/s=" + fixed(best.chains_per_second, 1));
  return 0;
}

}  // namespace miner
