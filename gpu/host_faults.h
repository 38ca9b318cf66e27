// Faults the host stand-in can be told to show, for the tests of what the miner does when a card
// misbehaves. Read once from MINER_HOST_FAULT:
//   "hang-after=N"  the wave after the first N never returns (N = 0: the very first);
//   "wrong-hash"    every found nonce is reported with its hash's last byte flipped.
// Unset, empty or anything else: no fault. The CUDA module has no such hooks.
#pragma once

#include <cstdint>

namespace miner::gpu {

// Called at the start of each wave; does not return when the wave is to hang.
void host_fault_before_wave();

// Called with the hash of a found nonce before it is handed out.
void host_fault_on_found(std::uint8_t* hash);

}  // namespace miner::gpu
