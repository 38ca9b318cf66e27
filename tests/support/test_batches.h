// Batches and work documents for the tests that serve work to the miner.
#pragma once

#include <cstdint>
#include <string>

#include "core/batch.h"
#include "support/hashes.h"

namespace miner::test {

// A batch template with one transaction of each kind and a coinbase output.
Batch template_batch(std::uint64_t height);

// The pool's work document (object form) for `batch` at `height`.
std::string work_document(std::uint64_t height, const Hash32& block_target, const Hash32& share_target,
                          const Batch& batch);

}  // namespace miner::test
