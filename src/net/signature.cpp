/*
 * Signs a pool address with Ed25519 through libsodium. sign_pool_address decodes the text, places
 * the signer's domain before the bytes and hands the message to ed25519_sign, which derives the
 * key pair from the seed on each call.
 */
#include "net/signature.h"

#include <sodium.h>

#include <algorithm>
#include <cstdlib>

#include "core/hex.h"
#include "core/text.h"

namespace miner {
namespace {

void ensure_sodium() {
  // Thread-safe and idempotent; a failure means the library cannot work at all.
  static const bool ready = sodium_init() >= 0;
  if (!ready) std::abort();
}

}  // namespace

Ed25519Signature ed25519_sign(std::span<const std::uint8_t, 32> seed, std::span<const std::uint8_t> message) {
  static_assert(crypto_sign_SEEDBYTES == 32 && crypto_sign_BYTES == 64);
  ensure_sodium();
  unsigned char seed_copy[crypto_sign_SEEDBYTES];
  unsigned char secret_key[crypto_sign_SECRETKEYBYTES];
  unsigned char public_key[crypto_sign_PUBLICKEYBYTES];
  std::copy(seed.begin(), seed.end(), seed_copy);
  crypto_sign_seed_keypair(public_key, secret_key, seed_copy);
  Ed25519Signature signature{};
  crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(), secret_key);
  // sodium_memzero is used because a plain memset of a dying buffer may be optimised away. The
  // public key is no secret and stays.
  sodium_memzero(seed_copy, sizeof seed_copy);
  sodium_memzero(secret_key, sizeof secret_key);
  return signature;
}

std::string sign_pool_address(std::string_view address_text, const PoolSigner& signer) {
  const std::string_view text = trim_unicode_whitespace(address_text);
  // 64 hex characters make 32 bytes, exactly the room left in the message after the 17-byte
  // domain.
  if (text.size() != 64) return std::string();
  auto address = decode_hex(text);
  if (!address) return std::string();

  std::array<std::uint8_t, 17 + 32> message;
  std::copy(signer.domain.begin(), signer.domain.end(), message.begin());
  std::copy(address->begin(), address->end(), message.begin() + 17);
  return encode_hex(ed25519_sign(signer.seed, message));
}

}  // namespace miner
