// The first nonce of this process: the worker name's hash in the top 24 bits, so processes
// with different workers start far apart, and time and pid in the low 40 bits.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace miner {

// `wall_nanos` is nanoseconds since the UNIX epoch (a time before it counts as 0).
std::uint64_t compute_stripe_base(std::string_view worker, std::int64_t wall_nanos, std::uint32_t pid);

// "nonce partition: worker=<w> stripe_base=0x<16 hex digits>"
std::string nonce_partition_line(std::string_view worker, std::uint64_t stripe_base);

}  // namespace miner
