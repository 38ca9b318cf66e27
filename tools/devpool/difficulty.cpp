#include "difficulty.h"

#include <cmath>

namespace miner::devpool {

Hash32 target_for_bits(unsigned bits) {
  Hash32 target{};
  if (bits == 0) {
    target.fill(0xFF);
    return target;
  }
  const unsigned position = 256 - bits;  // bit index counted from the least significant end
  target[31 - position / 8] = static_cast<std::uint8_t>(1u << (position % 8));
  return target;
}

double nonces_per_hit(unsigned bits) { return std::ldexp(1.0, static_cast<int>(bits)); }

}  // namespace miner::devpool
