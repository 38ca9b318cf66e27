/*
 * Adds up the memory behind a batch by walking its nested lists. Each helper counts a list's own
 * buffer once and then adds what its elements own, so the element structs are covered by the
 * buffer and not counted twice. batch_bytes starts from the Batch struct and its two direct lists.
 */
#include "core/batch_size.h"

#include <variant>

namespace miner {
namespace {

template <typename T>
std::size_t list_bytes(const std::vector<T>& list) {
  // Unused room counts too: 5 four-byte elements in a capacity of 8 are 32 bytes, not 20.
  return list.capacity() * sizeof(T);
}

std::size_t witness_bytes(const Witness& witness) {
  std::size_t bytes = list_bytes(witness.stack);
  for (const ByteString& item : witness.stack) bytes += list_bytes(item);
  return bytes;
}

std::size_t inputs_bytes(const std::vector<InputReveal>& inputs) {
  std::size_t bytes = list_bytes(inputs);
  for (const InputReveal& input : inputs) bytes += list_bytes(input.predicate.bytecode);
  return bytes;
}

std::size_t outputs_bytes(const std::vector<Output>& outputs) {
  std::size_t bytes = list_bytes(outputs);
  // The fixed part of each output is already in the list's buffer; a burn's payload is a further
  // allocation.
  for (const Output& output : outputs)
    if (const auto* burn = std::get_if<DataBurnOutput>(&output)) bytes += list_bytes(burn->payload);
  return bytes;
}

// What a transaction owns beyond its own slot in the batch's list.
std::size_t owned_bytes(const Transaction& tx) {
  if (const auto* reveal = std::get_if<Reveal>(&tx)) {
    std::size_t bytes = inputs_bytes(reveal->inputs) + outputs_bytes(reveal->outputs) + list_bytes(reveal->witnesses);
    for (const Witness& witness : reveal->witnesses) bytes += witness_bytes(witness);
    return bytes;
  }
  if (const auto* consolidate = std::get_if<Consolidate>(&tx))
    return inputs_bytes(consolidate->inputs) + witness_bytes(consolidate->witness) +
           outputs_bytes(consolidate->outputs);
  return 0;  // a Commit owns nothing
}

}  // namespace

std::size_t batch_bytes(const Batch& batch) {
  std::size_t bytes = sizeof(Batch) + list_bytes(batch.transactions) + list_bytes(batch.coinbase);
  for (const Transaction& tx : batch.transactions) bytes += owned_bytes(tx);
  return bytes;
}

}  // namespace miner
