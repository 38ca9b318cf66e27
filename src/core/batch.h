// A batch document: the template a node or pool hands out and the miner hands back solved.
#pragma once

#include <cstdint>
#include <vector>

#include "core/transaction.h"
#include "core/types.h"

namespace miner {

// The solved nonce and its final hash; whatever the template sent until a result is filled in.
struct Extension {
  std::uint64_t nonce = 0;
  Hash32 final_hash{};
  bool operator==(const Extension&) const = default;
};

// Members in declaration (wire) order.
struct Batch {
  Hash32 prev_corvane{};  // chaining value before this batch
  std::vector<Transaction> transactions;
  Extension extension;
  std::vector<CoinbaseOutput> coinbase;  // empty when the document has no "coinbase"
  std::uint64_t timestamp = 0;
  Hash32 target{};
  Hash32 state_root{};  // all zero when the document has no "state_root"
  Hash32 prev_header_hash{};
  bool operator==(const Batch&) const = default;
};

}  // namespace miner
