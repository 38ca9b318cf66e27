// The proof of work's known answers, written once: the reference tests check pow_hash against
// them, and the miner's --self-test grinds each one on the device.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "core/pow.h"
#include "core/types.h"

namespace miner {

// The bytes 00 01 02 ... 1f.
constexpr Hash32 counting_pow_input() {
  Hash32 input{};
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<std::uint8_t>(i);
  return input;
}

// pow_hash(input, nonce, iters) == hash_hex.
struct PowKnownAnswer {
  std::string_view input_name;  // short text of `input` for output lines
  Hash32 input;
  std::uint64_t nonce;
  std::uint32_t iters;
  std::string_view hash_hex;  // 64 lowercase hex digits
};

// The seed hash alone and one re-hash for two inputs, a nonce with only its top bit set, and the
// full chain for two inputs.
inline constexpr std::array<PowKnownAnswer, 7> kPowKnownAnswers{{
    {"00*32", Hash32{}, 0, 0, "352bd266dae53c6e6a29244011cfa029813d0ab8434b2a2b830a487d882832ba"},
    {"00*32", Hash32{}, 0, 1, "3dccc7365135c3f59e82148bfd54e9bdf04f01ca5d312558678b9ff7c8d8f81f"},
    {"00..1f", counting_pow_input(), 1, 0, "52ea4d5c02f5f333684752d43c0375ffbb4e9022e69cbfaece5d403b6bbe843e"},
    {"00..1f", counting_pow_input(), 1, 1, "eec254cace5606a1f6cbf6e2142656da933fd67b2eea38c4d39b55ce4d159eff"},
    {"00..1f", counting_pow_input(), 1ULL << 63, 0, "1f10bc66f41e3f308e0c60f9818457b36e0ec72d493cee296ac3a627414a5d37"},
    {"00*32", Hash32{}, 0, POW_ITERS, "a713dea125b1e8bf085776df4a201a2021745a72a324f3984a7d16083d691369"},
    {"00..1f", counting_pow_input(), 1, POW_ITERS, "f1e11dc61a8dfca871cd76c41e350ac637d059074669a105f0cf470453792484"},
}};

}  // namespace miner
