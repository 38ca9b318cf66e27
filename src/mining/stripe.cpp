/*
 * Makes a process's starting nonce from its worker name, time and pid, and words the line that
 * reports it.
 */
#include "mining/stripe.h"

#include "core/number_text.h"
#include "util/printable.h"

namespace miner {

std::uint64_t compute_stripe_base(std::string_view worker, std::int64_t wall_nanos, std::uint32_t pid) {
  // FNV-1a; the unsigned cast keeps bytes above 127 from sign-extending.
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (char c : worker) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ULL;
  }
  const std::uint64_t high = h & 0xFFFFFF0000000000ULL;
  const std::uint64_t ns = wall_nanos > 0 ? static_cast<std::uint64_t>(wall_nanos) : 0;
  // The products may wrap; the mask keeps them out of the worker's 24 bits.
  const std::uint64_t low = (ns * 0x9E3779B97F4A7C15ULL + std::uint64_t{pid} * 0x6D1CE4E5B9ULL) & 0xFFFFFFFFFFULL;
  return high | low;
}

std::string nonce_partition_line(std::string_view worker, std::uint64_t stripe_base) {
  return "nonce partition: worker=" + printable(worker) + " stripe_base=" + hex64_text(stripe_base);
}

}  // namespace miner
