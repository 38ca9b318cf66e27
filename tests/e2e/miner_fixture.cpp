#include "tests/e2e/miner_fixture.h"

#include <sodium.h>

#include <array>

#include "core/batch_hash.h"
#include "core/hex.h"
#include "core/pow.h"

namespace miner::test {

Hash32 mining_input_of(const Batch& batch) {
  return compute_mining_input(batch.prev_header_hash, batch_chaining_value(batch), batch.state_root, batch.timestamp,
                              batch.target);
}

bool signature_verifies(const std::string& address_hex, const std::string& sig_hex) {
  if (sodium_init() < 0) return false;
  auto seed = decode_hex(MINER_TEST_SEED_HEX);
  auto address = decode_hex(address_hex);
  auto sig = decode_hex(sig_hex);
  if (!seed || !address || !sig || seed->size() != 32 || address->size() != 32 || sig->size() != 64) return false;
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk;
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk;
  crypto_sign_seed_keypair(pk.data(), sk.data(), seed->data());
  const std::string domain = MINER_TEST_SIG_DOMAIN;
  ByteString message(domain.begin(), domain.end());
  message.insert(message.end(), address->begin(), address->end());
  return crypto_sign_verify_detached(sig->data(), message.data(), message.size(), pk.data()) == 0;
}

}  // namespace miner::test
