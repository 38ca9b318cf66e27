// Batch templates for each tip: a deterministic mix of every transaction, input, witness and
// output kind, so a miner's readers, hashing and writers all get exercised.
#pragma once

#include <cstdint>

#include "core/batch.h"
#include "core/types.h"

namespace miner::devpool {

// How many records of each kind a template carries.
struct TemplateShape {
  std::uint32_t commits = 2;
  std::uint32_t reveals = 2;
  std::uint32_t consolidates = 1;
  std::uint32_t inputs = 2;         // per Reveal and Consolidate; every second one is confidential
  std::uint32_t witness_items = 2;  // stack items per witness; a Reveal has one witness per input
  std::uint32_t outputs = 3;        // per Reveal and Consolidate, cycling Standard, Confidential, DataBurn
  std::uint32_t coinbase = 2;
  bool state_root = true;  // false leaves the state root all zero (absent)
};

// The header fields the chain fixes for a tip; everything else is derived from them.
struct TipHeader {
  std::uint64_t height = 0;
  Hash32 prev_corvane{};
  Hash32 prev_header_hash{};
  std::uint64_t timestamp = 0;
  Hash32 target{};  // the batch's own target
};

// The same shape and header always give the same batch; the extension is all zero.
Batch generate_template(const TemplateShape& shape, const TipHeader& header);

}  // namespace miner::devpool
