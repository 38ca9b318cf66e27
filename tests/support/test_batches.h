// Batches and work documents that more than one test target builds on.
#pragma once

#include <cstdint>
#include <string>

#include "core/batch.h"
#include "support/hashes.h"

namespace miner::test {

// Devpool's template for `height` with one transaction of each kind, every output kind once and
// one coinbase output; the same height always gives the same batch.
Batch template_batch(std::uint64_t height);

// The batch of tests/fixtures/work/every-variant.batch.json: every transaction, input, witness
// and output variant.
Batch every_variant_batch();

// The pool's work document (object form) for `batch` at `height`.
std::string work_document(std::uint64_t height, const Hash32& block_target, const Hash32& share_target,
                          const Batch& batch);

}  // namespace miner::test
