/*
 * Hashes a batch from the leaves up: inputs, outputs and coinbase outputs each become one hash, a
 * transaction's lists are combined into another, and batch_chaining_value folds these onto the
 * previous chaining value in list order. The result then goes into compute_mining_input with the
 * header fields. No state is kept between calls, and each hash depends on the exact order of its
 * update calls.
 */
#include "core/batch_hash.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "core/blake3_digest.h"
#include "core/pow.h"

namespace miner {
namespace {

constexpr std::string_view kConfidentialTag = "CONFIDENTIAL";
constexpr std::string_view kDataBurnTag = "DATABURN";

std::span<const std::uint8_t> tag_bytes(std::string_view tag) {
  return {reinterpret_cast<const std::uint8_t*>(tag.data()), tag.size()};
}

// Shifts take the low byte first whatever the host's byte order: 258 gives 2, 1 and six zeros.
std::array<std::uint8_t, 8> le64(std::uint64_t v) {
  std::array<std::uint8_t, 8> out;
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
  return out;
}

Hash32 hash_pair(const Hash32& acc, const Hash32& next) { return Blake3().update(acc).update(next).finalize(); }

// Feeds the two lists as bare hashes, without counts or separators; empty lists leave just the
// salt.
Hash32 hash_body(const std::vector<InputReveal>& inputs, const std::vector<Output>& outputs, const Hash32& salt) {
  Blake3 hasher;
  for (const InputReveal& input : inputs) hasher.update(input_hash(input));
  for (const Output& output : outputs) hasher.update(output_hash(output));
  return hasher.update(salt).finalize();
}

struct OutputHasher {
  Hash32 operator()(const StandardOutput& o) const {
    return Blake3().update(o.address).update(le64(o.value)).update(o.salt).finalize();
  }
  Hash32 operator()(const ConfidentialOutput& o) const {
    return Blake3()
        .update(tag_bytes(kConfidentialTag))
        .update(o.address)
        .update(o.commitment)
        .update(o.salt)
        .finalize();
  }
  Hash32 operator()(const DataBurnOutput& o) const {
    return Blake3().update(tag_bytes(kDataBurnTag)).update(le64(o.value_burned)).update(o.payload).finalize();
  }
};

struct TransactionFolder {
  // Refers to the caller's running value, which is replaced only after the visit has returned the
  // new hash.
  const Hash32& acc;
  Hash32 operator()(const Commit& c) const { return hash_pair(acc, c.commitment); }
  Hash32 operator()(const Reveal& r) const { return hash_pair(acc, transaction_hash(r)); }
  Hash32 operator()(const Consolidate& c) const { return hash_pair(acc, transaction_hash(c)); }
};

}  // namespace

Hash32 input_hash(const InputReveal& input) {
  // Hashing the bytecode first gives it a fixed length in front of the other fields.
  const Hash32 bytecode_hash = blake3_of(input.predicate.bytecode);
  if (input.commitment) {
    return Blake3()
        .update(tag_bytes(kConfidentialTag))
        .update(bytecode_hash)
        .update(*input.commitment)
        .update(input.salt)
        .finalize();
  }
  return Blake3().update(bytecode_hash).update(le64(input.value)).update(input.salt).finalize();
}

Hash32 output_hash(const Output& output) { return std::visit(OutputHasher{}, output); }

Hash32 transaction_hash(const Reveal& reveal) { return hash_body(reveal.inputs, reveal.outputs, reveal.salt); }

Hash32 transaction_hash(const Consolidate& consolidate) {
  return hash_body(consolidate.inputs, consolidate.outputs, consolidate.salt);
}

Hash32 coinbase_hash(const CoinbaseOutput& coinbase) {
  return Blake3().update(coinbase.address).update(le64(coinbase.value)).update(coinbase.salt).finalize();
}

Hash32 batch_chaining_value(const Batch& batch) {
  Hash32 acc = batch.prev_corvane;
  // With P before the batch, a Commit c and a Reveal hashing to t give H(H(P || c) || t); a batch
  // with nothing to fold returns P itself.
  for (const Transaction& tx : batch.transactions) acc = std::visit(TransactionFolder{acc}, tx);
  for (const CoinbaseOutput& coinbase : batch.coinbase) acc = hash_pair(acc, coinbase_hash(coinbase));
  const bool has_state_root =
      std::any_of(batch.state_root.begin(), batch.state_root.end(), [](std::uint8_t b) { return b != 0; });
  if (has_state_root) acc = hash_pair(acc, batch.state_root);
  return acc;
}

// The state root goes in here even when it is all zero, unlike in the chaining value.
Hash32 batch_mining_input(const Batch& batch) {
  return compute_mining_input(batch.prev_header_hash, batch_chaining_value(batch), batch.state_root, batch.timestamp,
                              batch.target);
}

}  // namespace miner
