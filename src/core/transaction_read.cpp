#include "core/transaction_read.h"

#include <string>

namespace miner {
namespace {

using json::RecordShape;
using json::od::value;

constexpr std::string_view kStructVariant = "struct variant";

constexpr std::string_view kTransactionVariants[] = {"Commit", "Reveal", "Consolidate"};
constexpr std::string_view kOutputVariants[] = {"Standard", "Confidential", "DataBurn"};
constexpr std::string_view kPredicateVariants[] = {"Script"};
constexpr std::string_view kWitnessVariants[] = {"ScriptInputs"};

constexpr std::string_view kCommitFields[] = {"commitment", "spam_nonce"};
constexpr std::string_view kRevealFields[] = {"inputs", "witnesses", "outputs", "salt"};
constexpr std::string_view kConsolidateFields[] = {"inputs", "witness", "outputs", "salt"};
constexpr std::string_view kInputFields[] = {"predicate", "value", "salt", "commitment"};
constexpr std::string_view kScriptFields[] = {"bytecode"};
constexpr std::string_view kStandardFields[] = {"address", "value", "salt"};
constexpr std::string_view kConfidentialFields[] = {"address", "commitment", "salt"};
constexpr std::string_view kDataBurnFields[] = {"payload", "value_burned"};
constexpr std::string_view kCoinbaseFields[] = {"address", "value", "salt"};

const RecordShape kCommitShape{kStructVariant, kCommitFields};
const RecordShape kRevealShape{kStructVariant, kRevealFields};
const RecordShape kConsolidateShape{kStructVariant, kConsolidateFields};
const RecordShape kScriptShape{kStructVariant, kScriptFields};
const RecordShape kStandardShape{kStructVariant, kStandardFields};
const RecordShape kConfidentialShape{kStructVariant, kConfidentialFields};
const RecordShape kDataBurnShape{kStructVariant, kDataBurnFields};
// The commitment may be missing, or left off the end of the array form.
const RecordShape kInputShape{"struct InputReveal", kInputFields, 1u << 3, true, 3};
const RecordShape kCoinbaseShape{"struct CoinbaseOutput", kCoinbaseFields, 0, true, 3};

bool read_predicate(json::Reader& r, value v, Predicate& out) {
  return r.variant(v, "enum Predicate", kPredicateVariants, [&](std::size_t, value content) {
    return r.record(content, kScriptShape, [&](std::size_t, value f) { return r.bytes(f, out.bytecode); });
  });
}

template <typename T>
bool read_list(json::Reader& r, value v, std::vector<T>& out, bool (*read_one)(json::Reader&, value, T&)) {
  out.clear();
  return r.list(v, [&](value item) { return read_one(r, item, out.emplace_back()); });
}

bool read_commit(json::Reader& r, value v, Commit& out) {
  return r.record(v, kCommitShape, [&](std::size_t i, value f) {
    return i == 0 ? r.hash32(f, out.commitment) : r.u64(f, out.spam_nonce);
  });
}

bool read_reveal(json::Reader& r, value v, Reveal& out) {
  return r.record(v, kRevealShape, [&](std::size_t i, value f) {
    switch (i) {
      case 0:
        return read_list(r, f, out.inputs, read_input_reveal);
      case 1:
        return read_list(r, f, out.witnesses, read_witness);
      case 2:
        return read_list(r, f, out.outputs, read_output);
      default:
        return r.hash32(f, out.salt);
    }
  });
}

bool read_consolidate(json::Reader& r, value v, Consolidate& out) {
  return r.record(v, kConsolidateShape, [&](std::size_t i, value f) {
    switch (i) {
      case 0:
        return read_list(r, f, out.inputs, read_input_reveal);
      case 1:
        return read_witness(r, f, out.witness);
      case 2:
        return read_list(r, f, out.outputs, read_output);
      default:
        return r.hash32(f, out.salt);
    }
  });
}

}  // namespace

bool read_input_reveal(json::Reader& r, value v, InputReveal& out) {
  return r.record(v, kInputShape, [&](std::size_t i, value f) {
    switch (i) {
      case 0:
        return read_predicate(r, f, out.predicate);
      case 1:
        return r.u64(f, out.value);
      case 2:
        return r.hash32(f, out.salt);
      default:
        return r.optional_hash32(f, out.commitment);
    }
  });
}

bool read_witness(json::Reader& r, value v, Witness& out) {
  const bool read = r.variant(v, "enum Witness", kWitnessVariants, [&](std::size_t, value content) {
    out.stack.clear();
    return r.list(content, [&](value item) { return r.bytes(item, out.stack.emplace_back()); });
  });
  if (!read) return false;
  for (std::size_t i = 0; i < out.stack.size(); ++i) {
    if (out.stack[i].size() > MAX_WITNESS_ITEM_SIZE) {
      return r.fail("Witness stack item " + std::to_string(i) + " is " + std::to_string(out.stack[i].size()) +
                    " bytes (max " + std::to_string(MAX_WITNESS_ITEM_SIZE) + ")");
    }
  }
  return true;
}

bool read_output(json::Reader& r, value v, Output& out) {
  const bool read = r.variant(v, "enum Output", kOutputVariants, [&](std::size_t index, value content) {
    switch (index) {
      case 0: {
        auto& o = out.emplace<StandardOutput>();
        return r.record(content, kStandardShape, [&](std::size_t i, value f) {
          return i == 0 ? r.hash32(f, o.address) : i == 1 ? r.u64(f, o.value) : r.hash32(f, o.salt);
        });
      }
      case 1: {
        auto& o = out.emplace<ConfidentialOutput>();
        return r.record(content, kConfidentialShape, [&](std::size_t i, value f) {
          return r.hash32(f, i == 0 ? o.address : i == 1 ? o.commitment : o.salt);
        });
      }
      default: {
        auto& o = out.emplace<DataBurnOutput>();
        return r.record(content, kDataBurnShape, [&](std::size_t i, value f) {
          return i == 0 ? r.bytes(f, o.payload) : r.u64(f, o.value_burned);
        });
      }
    }
  });
  if (!read) return false;
  if (const auto* burn = std::get_if<DataBurnOutput>(&out); burn && burn->payload.size() > MAX_DATABURN_PAYLOAD_SIZE) {
    return r.fail("DataBurn payload exceeds max size of " + std::to_string(MAX_DATABURN_PAYLOAD_SIZE));
  }
  return true;
}

bool read_transaction(json::Reader& r, value v, Transaction& out) {
  return r.variant(v, "enum Transaction", kTransactionVariants, [&](std::size_t index, value content) {
    switch (index) {
      case 0:
        return read_commit(r, content, out.emplace<Commit>());
      case 1:
        return read_reveal(r, content, out.emplace<Reveal>());
      default:
        return read_consolidate(r, content, out.emplace<Consolidate>());
    }
  });
}

bool read_coinbase_output(json::Reader& r, value v, CoinbaseOutput& out) {
  return r.record(v, kCoinbaseShape, [&](std::size_t i, value f) {
    return i == 0 ? r.hash32(f, out.address) : i == 1 ? r.u64(f, out.value) : r.hash32(f, out.salt);
  });
}

}  // namespace miner
