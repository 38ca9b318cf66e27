// Numbers in the fixed forms output lines print them in; lines themselves are joined with +.
#pragma once

#include <cstdint>
#include <string>

namespace miner {

// `value` with exactly `decimals` (0 or more) digits after the point, the text printf's
// "%.<decimals>f" gives: rounded from the exact binary value, ties to even
// (2.25 -> "2.2", 2.35 -> "2.4", 2.5 -> "2" with no decimals); "inf", "-inf", "nan" as printf.
std::string fixed_text(double value, int decimals);

// "0x" and 16 lowercase hex digits, the text of printf's "0x%016llx".
std::string hex64_text(std::uint64_t value);

}  // namespace miner
