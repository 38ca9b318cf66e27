/*
 * Grinds known proof-of-work answers on each kernel variant and compares nonce, hash and chain
 * count, then checks that a long chain can be stopped midway. check() and check_stopped() turn a
 * finished wave into a verdict with its text, and run_self_test() launches the waves, prints a
 * line for each verdict and tallies them. The checks run one after another on the calling thread,
 * and a failed one does not stop the rest.
 */
#include "mining/self_test.h"

#include <string>
#include <variant>

#include "core/hex.h"
#include "core/pow_known_answers.h"

namespace miner {
namespace {

struct Check {
  bool matched = false;
  std::string got;  // "HEX ok", "HEX MISMATCH", or with the reason: "none MISMATCH: ..."
};

std::string failed_wave(const DeviceFailed& failed) {
  return "none MISMATCH: the wave failed (device error " + std::to_string(failed.rc) + ")";
}

// Rules out the endings without a nonce first, so that std::get below cannot throw. The nonce is
// compared before the hash because a wrong nonce would give a different hash anyway, and the line
// should name the cause.
Check check(const CountedWave& wave, const PowKnownAnswer& answer) {
  if (const auto* failed = std::get_if<DeviceFailed>(&wave.result)) return {false, failed_wave(*failed)};
  if (std::holds_alternative<WaveAborted>(wave.result))
    return {false, "none MISMATCH: the wave stopped on the abort flag, which nothing raised"};
  if (std::holds_alternative<NothingFound>(wave.result))
    return {false, "none MISMATCH: no nonce met the all-ff target"};
  const auto& found = std::get<NonceFound>(wave.result);
  const std::string hash = encode_hex(found.hash);
  if (found.nonce != answer.nonce)
    return {false, hash + " MISMATCH: the device returned nonce " + std::to_string(found.nonce)};
  // Compared as text, so the known answer must be spelled the way encode_hex writes it.
  if (hash != answer.hash_hex) return {false, hash + " MISMATCH"};
  if (wave.ground != 1)
    return {false, hash + " MISMATCH: the wave counted " + std::to_string(wave.ground) + " chains ground, not 1"};
  return {true, hash + " ok"};
}

// The abort check's wave must stop on its deadline, its one chain unfinished.
Check check_stopped(const CountedWave& wave) {
  if (const auto* failed = std::get_if<DeviceFailed>(&wave.result)) return {false, failed_wave(*failed)};
  if (!std::holds_alternative<WaveAborted>(wave.result))
    return {false, "ended MISMATCH: the wave ran to its end instead of stopping on the abort flag"};
  // The wave has a single nonce, so a count of 1 would claim a chain that the abort cut short.
  if (wave.ground != 0)
    return {false, "stopped MISMATCH: the wave counted " + std::to_string(wave.ground) + " chains ground, not 0"};
  return {true, "stopped ok"};
}

// The abort check on `device`: a chain far longer than kAbortCheckAfter, on an abortable wave
// whose deadline raises the flag while it runs.
CountedWave stopped_wave(GrindDevice& device, std::int32_t threads_per_block, Clock& clock) {
  WaveLimits limits;
  limits.abortable = true;
  limits.max_results = kMaxWaveResults;
  // A flag left raised could end the wave before its chain is under way, and the check would then
  // pass without testing a stop in the middle.
  device.clear_abort();
  // Taken right before the launch, so that the 50 ms are spent in the chain and not in the setup.
  limits.deadline = saturating_add(clock.now(), kAbortCheckAfter);
  const Hash32 unreachable{};  // no hash is below it: only the abort can end the wave early
  const Hash32& input = kPowKnownAnswers.front().input;
  CountedWave wave = device.grind_counted(input, unreachable, 0, kAbortCheckIters, 1, threads_per_block, limits);
  // The deadline raised the flag; it is lowered again so that the device is not handed on with an
  // abort pending.
  device.clear_abort();
  return wave;
}

}  // namespace

SelfTestResult run_self_test(std::span<const KernelVariant> variants, std::int32_t threads_per_block,
                             std::string_view prefix, Clock& clock, Console& console) {
  Hash32 all_ff;
  all_ff.fill(0xff);  // every hash but all-ff itself is below it: the one nonce of the wave is found
  SelfTestResult result;
  // Each check passes through here once, so the totals match the printed lines: 2 variants with 5
  // known answers each would give 2 x (5 + 1) = 12 checks.
  const auto tally = [&](const Check& outcome, const std::string& line) {
    ++result.checks;
    if (!outcome.matched) ++result.failed;
    console.out(line + outcome.got);
  };
  for (const KernelVariant& variant : variants) {
    const std::string lead = std::string(prefix) + " kernel=" + std::string(variant.name);
    for (const PowKnownAnswer& answer : kPowKnownAnswers) {
      // The wave starts at the known nonce and is one nonce long, so a correct device can return
      // only that nonce. The empty limits leave the defaults in place.
      const CountedWave wave =
          variant.device.grind_counted(answer.input, all_ff, answer.nonce, answer.iters, 1, threads_per_block, {});
      tally(check(wave, answer),
            lead + " input=" + std::string(answer.input_name) + " nonce=" + std::to_string(answer.nonce) +
                " iters=" + std::to_string(answer.iters) + " expected=" + std::string(answer.hash_hex) + " got=");
    }
    tally(check_stopped(stopped_wave(variant.device, threads_per_block, clock)),
          lead + " abort=mid-wave iters=" + std::to_string(kAbortCheckIters) + " expected=stopped got=");
  }
  const std::string scope = " (" + std::to_string(kPowKnownAnswers.size()) + " known answers and 1 stopped wave x " +
                            std::to_string(variants.size()) + (variants.size() == 1 ? " kernel" : " kernels") +
                            ", tpb=" + std::to_string(threads_per_block) + ")";
  // With no variants nothing is checked, and passed() is false for 0 checks, so the verdict is
  // FAILED and not an empty success.
  if (result.passed())
    console.out(std::string(prefix) + " passed: " + std::to_string(result.checks) + " of " +
                std::to_string(result.checks) + " checks ok" + scope);
  else
    console.out(std::string(prefix) + " FAILED: " + std::to_string(result.failed) + " of " +
                std::to_string(result.checks) + " checks did not match" + scope);
  return result;
}

}  // namespace miner
