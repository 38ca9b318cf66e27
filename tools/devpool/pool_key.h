// The pool's side of the request signature: the public key that belongs to the build's signing
// seed, and the check of a `sig` against the address a request names.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/types.h"
#include "util/error.h"

namespace miner::devpool {

class PoolKey {
 public:
  // Derives the Ed25519 public key of `seed` (RFC 8032); the secret half is wiped at once and
  // the seed itself is not kept.
  static Result<PoolKey> from_seed(std::span<const std::uint8_t, 32> seed, std::span<const std::uint8_t, 17> domain);
  // The key as corvane-devpool gets it: the public half alone, derived when it was built.
  static Result<PoolKey> from_public_key(std::span<const std::uint8_t, 32> public_key,
                                         std::span<const std::uint8_t, 17> domain);

  // True when `sig_text` is 128 hex characters holding a valid signature of domain || address.
  bool verifies(const Address& address, std::string_view sig_text) const;

 private:
  PoolKey() = default;
  std::array<std::uint8_t, 32> public_key_{};
  std::array<std::uint8_t, 17> domain_{};
};

// The 32 address bytes of a request's address text: exactly 64 hex characters, either case.
Result<Address> parse_request_address(std::string_view text);

}  // namespace miner::devpool
