/*
 * Gives the end-to-end tests their expected values: the mining input is worked out from a batch
 * with the core hashing code, and a signature is checked with libsodium against the build's public
 * key.
 */
#include "tests/e2e/miner_fixture.h"

#include <sodium.h>

#include "core/batch_hash.h"
#include "core/hex.h"
#include "core/pow.h"
#include "pool_public_key.h"

namespace miner::test {

Hash32 mining_input_of(const Batch& batch) {
  return compute_mining_input(batch.prev_header_hash, batch_chaining_value(batch), batch.state_root, batch.timestamp,
                              batch.target);
}

bool signature_verifies(const std::string& address_hex, const std::string& sig_hex) {
  // A repeated call returns 1, so only a negative result is a failure.
  if (sodium_init() < 0) return false;
  auto address = decode_hex(address_hex);
  auto sig = decode_hex(sig_hex);
  // libsodium reads 64 signature bytes whatever the vector's size.
  if (!address || !sig || address->size() != 32 || sig->size() != 64) return false;
  ByteString message(build::kPoolSigDomain.begin(), build::kPoolSigDomain.end());
  message.insert(message.end(), address->begin(), address->end());
  return crypto_sign_verify_detached(sig->data(), message.data(), message.size(), build::kPoolPublicKey.data()) == 0;
}

}  // namespace miner::test
