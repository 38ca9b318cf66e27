// For the tests that run the built miner against a TestPool: what the miner must derive from
// the batch it is served, and the build's signature checks.
#pragma once

#include <cstdint>
#include <string>

#include "core/batch.h"
#include "support/test_batches.h"
#include "support/test_pool.h"

namespace miner::test {

// The mining input the miner must derive from `batch`.
Hash32 mining_input_of(const Batch& batch);

// True when `sig_hex` is the build's Ed25519 signature of domain + the 32 bytes of `address_hex`.
bool signature_verifies(const std::string& address_hex, const std::string& sig_hex);

}  // namespace miner::test
