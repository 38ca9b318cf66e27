/*
 * Holds an Ed25519 public key with a signature domain and checks request signatures against them.
 * Both factories initialise libsodium before they build a key, and the constructor is private, so
 * verifies() runs only after that set-up.
 */
#include "pool_key.h"

#include <sodium.h>

#include <algorithm>

#include "core/hex.h"

namespace miner::devpool {

Result<PoolKey> PoolKey::from_seed(std::span<const std::uint8_t, 32> seed, std::span<const std::uint8_t, 17> domain) {
  // sodium_init returns 1 when it has already run, so only a negative result is a failure.
  if (sodium_init() < 0) return Error("libsodium could not be initialised");
  PoolKey key;
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secret{};
  std::array<std::uint8_t, crypto_sign_SEEDBYTES> seed_copy{};
  std::copy(seed.begin(), seed.end(), seed_copy.begin());
  const int rc = crypto_sign_seed_keypair(key.public_key_.data(), secret.data(), seed_copy.data());
  // Wiped before `rc` is looked at, so the failure path leaves no secret on the stack either.
  sodium_memzero(secret.data(), secret.size());
  sodium_memzero(seed_copy.data(), seed_copy.size());
  if (rc != 0) return Error("derive the pool public key");
  std::copy(domain.begin(), domain.end(), key.domain_.begin());
  return key;
}

Result<PoolKey> PoolKey::from_public_key(std::span<const std::uint8_t, 32> public_key,
                                         std::span<const std::uint8_t, 17> domain) {
  if (sodium_init() < 0) return Error("libsodium could not be initialised");
  PoolKey key;
  std::copy(public_key.begin(), public_key.end(), key.public_key_.begin());
  std::copy(domain.begin(), domain.end(), key.domain_.begin());
  return key;
}

bool PoolKey::verifies(const Address& address, std::string_view sig_text) const {
  // The verify call takes no signature length and reads 64 bytes, so the size must be settled
  // here.
  if (sig_text.size() != 2 * crypto_sign_BYTES) return false;
  auto sig = decode_hex(sig_text);
  if (!sig) return false;
  // The domain fills bytes 0 to 16 and the address bytes 17 to 48.
  std::array<std::uint8_t, 17 + 32> message{};
  std::copy(domain_.begin(), domain_.end(), message.begin());
  std::copy(address.begin(), address.end(), message.begin() + 17);
  return crypto_sign_verify_detached(sig->data(), message.data(), message.size(), public_key_.data()) == 0;
}

Result<Address> parse_request_address(std::string_view text) {
  if (text.size() != 64) return Error("address must be 64 hex characters, got " + std::to_string(text.size()));
  auto bytes = decode_hex(text);
  if (!bytes) return bytes.error();
  Address address{};
  std::copy(bytes->begin(), bytes->end(), address.begin());
  return address;
}

}  // namespace miner::devpool
