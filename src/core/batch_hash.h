// The canonical hashing of a batch's contents into its chaining value. Every byte, order and tag
// here is part of the chain's format.
#pragma once

#include "core/batch.h"
#include "core/transaction.h"
#include "core/types.h"

namespace miner {

// H(H(bytecode) || le64(value) || salt), or with a commitment c
// H("CONFIDENTIAL" || H(bytecode) || c || salt).
Hash32 input_hash(const InputReveal& input);

// Standard: H(address || le64(value) || salt); Confidential: H("CONFIDENTIAL" || address ||
// commitment || salt); DataBurn: H("DATABURN" || le64(value_burned) || payload).
Hash32 output_hash(const Output& output);

// H(input hashes in order || output hashes in order || salt). Witnesses are not hashed, so a
// Reveal and a Consolidate with the same inputs, outputs and salt hash alike.
Hash32 transaction_hash(const Reveal& reveal);
Hash32 transaction_hash(const Consolidate& consolidate);

// H(address || le64(value) || salt).
Hash32 coinbase_hash(const CoinbaseOutput& coinbase);

// Folds every transaction, coinbase output and a non-zero state root onto prev_corvane:
// Commit: acc = H(acc || commitment); Reveal/Consolidate: acc = H(acc || transaction_hash);
// coinbase: acc = H(acc || coinbase_hash); then acc = H(acc || state_root) unless it is all zero.
// The spam nonce, witnesses, extension, timestamp, target and prev_header_hash are not hashed.
Hash32 batch_chaining_value(const Batch& batch);

// The mining input of the batch (core/pow.h): its prev_header_hash, chaining value, state root,
// timestamp and target.
Hash32 batch_mining_input(const Batch& batch);

}  // namespace miner
