// A large, realistic work document for benchmarks: ~6 MB, 200 Reveal transactions with one
// 8 000-byte witness item each.
#pragma once

#include <cstdint>
#include <string>

#include "core/batch.h"

namespace miner::bench {

Batch large_batch();
std::string large_work_document(std::uint64_t height);

}  // namespace miner::bench
