// The member and variant names of every record on the wire, in declaration order, each with an
// enum of its positions. The readers and the writers take names and positions from here alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>
#include <string_view>
#include <type_traits>
#include <variant>

#include "core/transaction.h"

namespace miner::wire {

// Position of a field (or variant) in its record's names array.
template <typename E>
constexpr std::size_t index(E e) {
  static_assert(std::is_enum_v<E>);
  return static_cast<std::size_t>(e);
}

// Number of fields (or variants) of the record `E` indexes.
template <typename E>
inline constexpr std::size_t kCount = index(E::count);

// A field's bit in a set of fields, as the readers' optional-member masks hold them.
template <typename E>
constexpr std::uint32_t bit(E e) {
  static_assert(kCount<E> <= 32, "a field set is 32 bits");
  return std::uint32_t{1} << index(e);
}

// Records: members in declaration order, which is the order of the declared (node) writer.

enum class WorkField { height, target, share_target, batch, count };
inline constexpr std::string_view kWorkFields[] = {"height", "target", "share_target", "batch"};
static_assert(std::size(kWorkFields) == kCount<WorkField>);

enum class BatchField {
  prev_corvane,
  transactions,
  extension,
  coinbase,
  timestamp,
  target,
  state_root,
  prev_header_hash,
  count
};
inline constexpr std::string_view kBatchFields[] = {"prev_corvane", "transactions", "extension",  "coinbase",
                                                    "timestamp",    "target",       "state_root", "prev_header_hash"};
static_assert(std::size(kBatchFields) == kCount<BatchField>);

enum class ExtensionField { nonce, final_hash, count };
inline constexpr std::string_view kExtensionFields[] = {"nonce", "final_hash"};
static_assert(std::size(kExtensionFields) == kCount<ExtensionField>);

enum class CoinbaseField { address, value, salt, count };
inline constexpr std::string_view kCoinbaseFields[] = {"address", "value", "salt"};
static_assert(std::size(kCoinbaseFields) == kCount<CoinbaseField>);

enum class CommitField { commitment, spam_nonce, count };
inline constexpr std::string_view kCommitFields[] = {"commitment", "spam_nonce"};
static_assert(std::size(kCommitFields) == kCount<CommitField>);

enum class RevealField { inputs, witnesses, outputs, salt, count };
inline constexpr std::string_view kRevealFields[] = {"inputs", "witnesses", "outputs", "salt"};
static_assert(std::size(kRevealFields) == kCount<RevealField>);

enum class ConsolidateField { inputs, witness, outputs, salt, count };
inline constexpr std::string_view kConsolidateFields[] = {"inputs", "witness", "outputs", "salt"};
static_assert(std::size(kConsolidateFields) == kCount<ConsolidateField>);

enum class InputField { predicate, value, salt, commitment, count };
inline constexpr std::string_view kInputFields[] = {"predicate", "value", "salt", "commitment"};
static_assert(std::size(kInputFields) == kCount<InputField>);

enum class ScriptField { bytecode, count };
inline constexpr std::string_view kScriptFields[] = {"bytecode"};
static_assert(std::size(kScriptFields) == kCount<ScriptField>);

enum class StandardField { address, value, salt, count };
inline constexpr std::string_view kStandardFields[] = {"address", "value", "salt"};
static_assert(std::size(kStandardFields) == kCount<StandardField>);

enum class ConfidentialField { address, commitment, salt, count };
inline constexpr std::string_view kConfidentialFields[] = {"address", "commitment", "salt"};
static_assert(std::size(kConfidentialFields) == kCount<ConfidentialField>);

enum class DataBurnField { payload, value_burned, count };
inline constexpr std::string_view kDataBurnFields[] = {"payload", "value_burned"};
static_assert(std::size(kDataBurnFields) == kCount<DataBurnField>);

// Enumerations: an object with one member named after the variant. The std::variant types list
// their alternatives in the same order.

enum class TransactionVariant { Commit, Reveal, Consolidate, count };
inline constexpr std::string_view kTransactionVariants[] = {"Commit", "Reveal", "Consolidate"};
static_assert(std::size(kTransactionVariants) == kCount<TransactionVariant>);
static_assert(std::variant_size_v<Transaction> == kCount<TransactionVariant>);
static_assert(std::is_same_v<std::variant_alternative_t<index(TransactionVariant::Commit), Transaction>, Commit>);
static_assert(std::is_same_v<std::variant_alternative_t<index(TransactionVariant::Reveal), Transaction>, Reveal>);
static_assert(
    std::is_same_v<std::variant_alternative_t<index(TransactionVariant::Consolidate), Transaction>, Consolidate>);

enum class OutputVariant { Standard, Confidential, DataBurn, count };
inline constexpr std::string_view kOutputVariants[] = {"Standard", "Confidential", "DataBurn"};
static_assert(std::size(kOutputVariants) == kCount<OutputVariant>);
static_assert(std::variant_size_v<Output> == kCount<OutputVariant>);
static_assert(std::is_same_v<std::variant_alternative_t<index(OutputVariant::Standard), Output>, StandardOutput>);
static_assert(
    std::is_same_v<std::variant_alternative_t<index(OutputVariant::Confidential), Output>, ConfidentialOutput>);
static_assert(std::is_same_v<std::variant_alternative_t<index(OutputVariant::DataBurn), Output>, DataBurnOutput>);

// The one predicate kind; its content is a ScriptField record.
enum class PredicateVariant { Script, count };
inline constexpr std::string_view kPredicateVariants[] = {"Script"};
static_assert(std::size(kPredicateVariants) == kCount<PredicateVariant>);

// The one witness kind; its content is the list of stack items.
enum class WitnessVariant { ScriptInputs, count };
inline constexpr std::string_view kWitnessVariants[] = {"ScriptInputs"};
static_assert(std::size(kWitnessVariants) == kCount<WitnessVariant>);

// The names array of the record `E` indexes, found by argument-dependent lookup: names(E{}).
constexpr std::span<const std::string_view> names(WorkField) { return kWorkFields; }
constexpr std::span<const std::string_view> names(BatchField) { return kBatchFields; }
constexpr std::span<const std::string_view> names(ExtensionField) { return kExtensionFields; }
constexpr std::span<const std::string_view> names(CoinbaseField) { return kCoinbaseFields; }
constexpr std::span<const std::string_view> names(CommitField) { return kCommitFields; }
constexpr std::span<const std::string_view> names(RevealField) { return kRevealFields; }
constexpr std::span<const std::string_view> names(ConsolidateField) { return kConsolidateFields; }
constexpr std::span<const std::string_view> names(InputField) { return kInputFields; }
constexpr std::span<const std::string_view> names(ScriptField) { return kScriptFields; }
constexpr std::span<const std::string_view> names(StandardField) { return kStandardFields; }
constexpr std::span<const std::string_view> names(ConfidentialField) { return kConfidentialFields; }
constexpr std::span<const std::string_view> names(DataBurnField) { return kDataBurnFields; }
constexpr std::span<const std::string_view> names(TransactionVariant) { return kTransactionVariants; }
constexpr std::span<const std::string_view> names(OutputVariant) { return kOutputVariants; }
constexpr std::span<const std::string_view> names(PredicateVariant) { return kPredicateVariants; }
constexpr std::span<const std::string_view> names(WitnessVariant) { return kWitnessVariants; }

// The wire name of one field or variant.
template <typename E>
constexpr std::string_view name(E e) {
  return names(E{})[index(e)];
}

}  // namespace miner::wire
