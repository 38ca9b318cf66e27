// The pool request signature: Ed25519 (RFC 8032) over the build's domain string followed
// by the 32 bytes of the payout address.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace miner {

// Where the signing key lives. Both spans refer to storage that outlives every signer
// copy (the build's constants); the seed is never printed, logged or kept in a copy
// beyond one signing.
struct PoolSigner {
  std::span<const std::uint8_t, 32> seed;
  std::span<const std::uint8_t, 17> domain;
};

using Ed25519Signature = std::array<std::uint8_t, 64>;

// RFC 8032 Ed25519 signature (R then S) of `message` under the key pair of `seed`. The
// working copy of the seed and the expanded key are wiped before returning.
Ed25519Signature ed25519_sign(std::span<const std::uint8_t, 32> seed, std::span<const std::uint8_t> message);

// 128 lowercase hex characters: the signature of domain + address bytes, where the address
// is `address_text` without white space at either end, exactly 64 hex characters in either
// case. Anything else gives the empty text. Never fails, never prints; signs afresh each call.
std::string sign_pool_address(std::string_view address_text, const PoolSigner& signer);

}  // namespace miner
