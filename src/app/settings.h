// The build settings in the form the libraries take them. Only the entry includes the
// generated header; everything else gets these values passed in.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace miner {

struct BuildSettings {
  bool pool_locked;
  std::string_view official_pool_host;
  std::string_view dev_address;  // 72-character text form
  // Refers to the build's constant; signing copies it briefly and wipes the copy.
  std::span<const std::uint8_t, 32> pool_signing_seed;
  std::span<const std::uint8_t, 17> pool_sig_domain;
};

}  // namespace miner
