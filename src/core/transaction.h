// The records inside a batch: transactions, revealed inputs, witnesses, outputs and coinbase
// payouts. Plain values; each owns its lists and byte strings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "core/types.h"

namespace miner {

// Longest witness stack item a reader accepts (exactly this many bytes is fine).
inline constexpr std::size_t MAX_WITNESS_ITEM_SIZE = 131072;
// Longest DataBurn payload a reader accepts.
inline constexpr std::size_t MAX_DATABURN_PAYLOAD_SIZE = 80;

// The one predicate kind, `Script`.
struct Predicate {
  ByteString bytecode;
  bool operator==(const Predicate&) const = default;
};

// A revealed input; with a commitment it is a confidential input.
struct InputReveal {
  Predicate predicate;
  std::uint64_t value = 0;
  Hash32 salt{};
  std::optional<Hash32> commitment;
  bool operator==(const InputReveal&) const = default;
};

// The one witness kind, `ScriptInputs`: a list of stack items.
struct Witness {
  std::vector<ByteString> stack;
  bool operator==(const Witness&) const = default;
};

struct StandardOutput {
  Address address{};
  std::uint64_t value = 0;
  Hash32 salt{};
  bool operator==(const StandardOutput&) const = default;
};

// Carries a commitment in place of a plain value.
struct ConfidentialOutput {
  Address address{};
  Hash32 commitment{};
  Hash32 salt{};
  bool operator==(const ConfidentialOutput&) const = default;
};

struct DataBurnOutput {
  ByteString payload;
  std::uint64_t value_burned = 0;
  bool operator==(const DataBurnOutput&) const = default;
};

// Variants in wire order: `Standard`, `Confidential`, `DataBurn`.
using Output = std::variant<StandardOutput, ConfidentialOutput, DataBurnOutput>;

struct Commit {
  Hash32 commitment{};
  std::uint64_t spam_nonce = 0;  // carried, never hashed
  bool operator==(const Commit&) const = default;
};

struct Reveal {
  std::vector<InputReveal> inputs;
  std::vector<Witness> witnesses;
  std::vector<Output> outputs;
  Hash32 salt{};
  bool operator==(const Reveal&) const = default;
};

// Like Reveal, with one witness for the whole transaction.
struct Consolidate {
  std::vector<InputReveal> inputs;
  Witness witness;
  std::vector<Output> outputs;
  Hash32 salt{};
  bool operator==(const Consolidate&) const = default;
};

// Variants in wire order: `Commit`, `Reveal`, `Consolidate`.
using Transaction = std::variant<Commit, Reveal, Consolidate>;

struct CoinbaseOutput {
  Address address{};
  std::uint64_t value = 0;
  Hash32 salt{};
  bool operator==(const CoinbaseOutput&) const = default;
};

}  // namespace miner
