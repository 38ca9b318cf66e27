// How much memory a batch holds, for bounding what is kept of many batches at once.
#pragma once

#include <cstddef>

#include "core/batch.h"

namespace miner {

// The bytes of `batch` and of every list and byte string it owns, as allocated (capacities, not
// sizes). Walks the records once, without allocating.
std::size_t batch_bytes(const Batch& batch);

}  // namespace miner
