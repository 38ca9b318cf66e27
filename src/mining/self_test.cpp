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

Check check(const WaveResult& result, const PowKnownAnswer& answer) {
  if (const auto* failed = std::get_if<DeviceFailed>(&result))
    return {false, "none MISMATCH: the wave failed (device error " + std::to_string(failed->rc) + ")"};
  if (std::holds_alternative<NothingFound>(result)) return {false, "none MISMATCH: no nonce met the all-ff target"};
  const auto& found = std::get<NonceFound>(result);
  const std::string hash = encode_hex(found.hash);
  if (found.nonce != answer.nonce)
    return {false, hash + " MISMATCH: the device returned nonce " + std::to_string(found.nonce)};
  if (hash != answer.hash_hex) return {false, hash + " MISMATCH"};
  return {true, hash + " ok"};
}

}  // namespace

SelfTestResult run_self_test(std::span<const KernelVariant> variants, std::int32_t threads_per_block,
                             std::string_view prefix, Console& console) {
  Hash32 all_ff;
  all_ff.fill(0xff);  // every hash but all-ff itself is below it: the one nonce of the wave is found
  SelfTestResult result;
  for (const KernelVariant& variant : variants) {
    for (const PowKnownAnswer& answer : kPowKnownAnswers) {
      const WaveResult wave =
          variant.device.grind(answer.input, all_ff, answer.nonce, answer.iters, 1, threads_per_block);
      const Check outcome = check(wave, answer);
      ++result.checks;
      if (!outcome.matched) ++result.failed;
      console.out(std::string(prefix) + " kernel=" + std::string(variant.name) +
                  " input=" + std::string(answer.input_name) + " nonce=" + std::to_string(answer.nonce) + " iters=" +
                  std::to_string(answer.iters) + " expected=" + std::string(answer.hash_hex) + " got=" + outcome.got);
    }
  }
  const std::string scope = " (" + std::to_string(kPowKnownAnswers.size()) + " known answers x " +
                            std::to_string(variants.size()) + (variants.size() == 1 ? " kernel" : " kernels") +
                            ", tpb=" + std::to_string(threads_per_block) + ")";
  if (result.passed())
    console.out(std::string(prefix) + " passed: " + std::to_string(result.checks) + " of " +
                std::to_string(result.checks) + " checks ok" + scope);
  else
    console.out(std::string(prefix) + " FAILED: " + std::to_string(result.failed) + " of " +
                std::to_string(result.checks) + " checks did not match" + scope);
  return result;
}

}  // namespace miner
