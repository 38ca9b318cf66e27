/*
 * Turns JSON values into transaction records. Each reader gives the json Reader a shape or an
 * enumeration name, with a lambda that sends one field or variant to its typed read; nested values
 * go down the same way, from a transaction to its variant and on to the lists of inputs, witnesses
 * and outputs. A false return means the Reader has recorded a failure, so it is passed straight
 * up, and the output may then be partly filled.
 */
#include "core/transaction_read.h"

#include <string>

namespace miner {
namespace {

using json::RecordShape;
using json::od::value;
using namespace wire;

// Ends up in messages as the expected type when a variant's content is not an object.
constexpr std::string_view kStructVariant = "struct variant";

// The shape's defaults apply here and in the other struct variants: no field is optional and the
// array form is refused.
constexpr RecordShape<CommitField> kCommitShape{kStructVariant};
constexpr RecordShape<RevealField> kRevealShape{kStructVariant};
constexpr RecordShape<ConsolidateField> kConsolidateShape{kStructVariant};
constexpr RecordShape<ScriptField> kScriptShape{kStructVariant};
constexpr RecordShape<StandardField> kStandardShape{kStructVariant};
constexpr RecordShape<ConfidentialField> kConfidentialShape{kStructVariant};
constexpr RecordShape<DataBurnField> kDataBurnShape{kStructVariant};
// The commitment may be missing, or left off the end of the array form.
constexpr RecordShape<InputField> kInputShape{"struct InputReveal", bit(InputField::commitment), true,
                                              index(InputField::commitment)};
// The minimum equals the number of fields, so an array must hold exactly that many values, neither
// fewer nor more.
constexpr RecordShape<CoinbaseField> kCoinbaseShape{"struct CoinbaseOutput", 0, true, kCount<CoinbaseField>};

// The outer call picks the variant from the single member's name, the inner one reads that
// member's content into the same output record.
bool read_predicate(json::Reader& r, value v, Predicate& out) {
  return r.variant<PredicateVariant>(v, "enum Predicate", [&](PredicateVariant kind, value content) {
    switch (kind) {
      case PredicateVariant::Script:
        return r.record(content, kScriptShape, [&](ScriptField field, value f) {
          switch (field) {
            case ScriptField::bytecode:
              return r.bytes(f, out.bytecode);
            case ScriptField::count:
              break;
          }
          return r.skip(f);  // record() passes fields only
        });
      case PredicateVariant::count:
        break;
    }
    return r.skip(content);  // variant() passes variants only
  });
}

// Clears first, so a reused vector does not keep old elements. Each element is added with default
// values and then filled in place; the reference to it is used only during that one call, because
// the next emplace_back may move the elements. If an element fails, it stays in the list partly
// read and the remaining ones are not visited.
template <typename T>
bool read_list(json::Reader& r, value v, std::vector<T>& out, bool (*read_one)(json::Reader&, value, T&)) {
  out.clear();
  return r.list(v, [&](value item) { return read_one(r, item, out.emplace_back()); });
}

// The lambda sees fields in document order, so the two members may come either way round; record()
// itself refuses duplicates and, at the end, missing ones.
bool read_commit(json::Reader& r, value v, Commit& out) {
  return r.record(v, kCommitShape, [&](CommitField field, value f) {
    switch (field) {
      case CommitField::commitment:
        return r.hash32(f, out.commitment);
      case CommitField::spam_nonce:
        return r.u64(f, out.spam_nonce);
      case CommitField::count:
        break;
    }
    return r.skip(f);  // record() passes fields only
  });
}

// The element readers are passed as plain functions, so the limits on witness items and burn
// payloads that they check apply to each list element here as well.
bool read_reveal(json::Reader& r, value v, Reveal& out) {
  return r.record(v, kRevealShape, [&](RevealField field, value f) {
    switch (field) {
      case RevealField::inputs:
        return read_list(r, f, out.inputs, read_input_reveal);
      case RevealField::witnesses:
        return read_list(r, f, out.witnesses, read_witness);
      case RevealField::outputs:
        return read_list(r, f, out.outputs, read_output);
      case RevealField::salt:
        return r.hash32(f, out.salt);
      case RevealField::count:
        break;
    }
    return r.skip(f);  // record() passes fields only
  });
}

// The witness is a single value rather than a list, so it goes straight to read_witness, which
// also checks its item sizes.
bool read_consolidate(json::Reader& r, value v, Consolidate& out) {
  return r.record(v, kConsolidateShape, [&](ConsolidateField field, value f) {
    switch (field) {
      case ConsolidateField::inputs:
        return read_list(r, f, out.inputs, read_input_reveal);
      case ConsolidateField::witness:
        return read_witness(r, f, out.witness);
      case ConsolidateField::outputs:
        return read_list(r, f, out.outputs, read_output);
      case ConsolidateField::salt:
        return r.hash32(f, out.salt);
      case ConsolidateField::count:
        break;
    }
    return r.skip(f);  // record() passes fields only
  });
}

// The address is read with the same reader as a hash and so must meet the same form.
bool read_standard(json::Reader& r, value v, StandardOutput& out) {
  return r.record(v, kStandardShape, [&](StandardField field, value f) {
    switch (field) {
      case StandardField::address:
        return r.hash32(f, out.address);
      case StandardField::value:
        return r.u64(f, out.value);
      case StandardField::salt:
        return r.hash32(f, out.salt);
      case StandardField::count:
        break;
    }
    return r.skip(f);  // record() passes fields only
  });
}

bool read_confidential(json::Reader& r, value v, ConfidentialOutput& out) {
  return r.record(v, kConfidentialShape, [&](ConfidentialField field, value f) {
    switch (field) {
      case ConfidentialField::address:
        return r.hash32(f, out.address);
      case ConfidentialField::commitment:
        return r.hash32(f, out.commitment);
      case ConfidentialField::salt:
        return r.hash32(f, out.salt);
      case ConfidentialField::count:
        break;
    }
    return r.skip(f);  // record() passes fields only
  });
}

// The payload's length is not limited here; read_output checks it once the whole variant has been
// read.
bool read_data_burn(json::Reader& r, value v, DataBurnOutput& out) {
  return r.record(v, kDataBurnShape, [&](DataBurnField field, value f) {
    switch (field) {
      case DataBurnField::payload:
        return r.bytes(f, out.payload);
      case DataBurnField::value_burned:
        return r.u64(f, out.value_burned);
      case DataBurnField::count:
        break;
    }
    return r.skip(f);  // record() passes fields only
  });
}

}  // namespace

// A missing commitment leaves out.commitment as it was, so the record passed in should be new, as
// the elements read_list adds are. An explicit null is read as absent, which makes both spellings
// give a plain input.
bool read_input_reveal(json::Reader& r, value v, InputReveal& out) {
  return r.record(v, kInputShape, [&](InputField field, value f) {
    switch (field) {
      case InputField::predicate:
        return read_predicate(r, f, out.predicate);
      case InputField::value:
        return r.u64(f, out.value);
      case InputField::salt:
        return r.hash32(f, out.salt);
      case InputField::commitment:
        return r.optional_hash32(f, out.commitment);
      case InputField::count:
        break;
    }
    return r.skip(f);  // record() passes fields only
  });
}

// Reads the stack first and checks sizes afterwards, so a failure in the JSON or its shape, even
// one after an oversized item, is the one reported.
bool read_witness(json::Reader& r, value v, Witness& out) {
  const bool read = r.variant<WitnessVariant>(v, "enum Witness", [&](WitnessVariant kind, value content) {
    switch (kind) {
      case WitnessVariant::ScriptInputs:
        // Drops items left from an earlier read; without it they would be counted and checked with
        // the new ones.
        out.stack.clear();
        return r.list(content, [&](value item) { return r.bytes(item, out.stack.emplace_back()); });
      case WitnessVariant::count:
        break;
    }
    return r.skip(content);  // variant() passes variants only
  });
  // The Reader already holds the reason, so no message is added.
  if (!read) return false;
  for (std::size_t i = 0; i < out.stack.size(); ++i) {
    // An item of 131072 bytes passes and one of 131073 fails; the message names the first
    // oversized item by its index from 0.
    if (out.stack[i].size() > MAX_WITNESS_ITEM_SIZE) {
      return r.fail("Witness stack item " + std::to_string(i) + " is " + std::to_string(out.stack[i].size()) +
                    " bytes (max " + std::to_string(MAX_WITNESS_ITEM_SIZE) + ")");
    }
  }
  return true;
}

// The alternative is chosen by emplace before its fields are read, so each read starts from
// default values and discards whatever the output held. After a failure it may hold the new
// alternative partly filled.
bool read_output(json::Reader& r, value v, Output& out) {
  const bool read = r.variant<OutputVariant>(v, "enum Output", [&](OutputVariant kind, value content) {
    switch (kind) {
      case OutputVariant::Standard:
        return read_standard(r, content, out.emplace<StandardOutput>());
      case OutputVariant::Confidential:
        return read_confidential(r, content, out.emplace<ConfidentialOutput>());
      case OutputVariant::DataBurn:
        return read_data_burn(r, content, out.emplace<DataBurnOutput>());
      case OutputVariant::count:
        break;
    }
    return r.skip(content);  // variant() passes variants only
  });
  if (!read) return false;
  // Only a DataBurn has a payload to limit; get_if gives null for the other two alternatives. The
  // check waits for variant() to succeed, so a payload of 81 bytes is refused only if the rest of
  // the output is well formed, and 80 bytes pass.
  if (const auto* burn = std::get_if<DataBurnOutput>(&out); burn && burn->payload.size() > MAX_DATABURN_PAYLOAD_SIZE) {
    return r.fail("DataBurn payload exceeds max size of " + std::to_string(MAX_DATABURN_PAYLOAD_SIZE));
  }
  return true;
}

// The content goes into a newly emplaced alternative, so nothing of an earlier transaction
// remains. A member name that matches no variant fails inside variant() before the lambda runs,
// leaving the output untouched.
bool read_transaction(json::Reader& r, value v, Transaction& out) {
  return r.variant<TransactionVariant>(v, "enum Transaction", [&](TransactionVariant kind, value content) {
    switch (kind) {
      case TransactionVariant::Commit:
        return read_commit(r, content, out.emplace<Commit>());
      case TransactionVariant::Reveal:
        return read_reveal(r, content, out.emplace<Reveal>());
      case TransactionVariant::Consolidate:
        return read_consolidate(r, content, out.emplace<Consolidate>());
      case TransactionVariant::count:
        break;
    }
    return r.skip(content);  // variant() passes variants only
  });
}

// Takes an object with its members in any order or an array in field order; both reach the same
// lambda, since record() turns an array position into its field.
bool read_coinbase_output(json::Reader& r, value v, CoinbaseOutput& out) {
  return r.record(v, kCoinbaseShape, [&](CoinbaseField field, value f) {
    switch (field) {
      case CoinbaseField::address:
        return r.hash32(f, out.address);
      case CoinbaseField::value:
        return r.u64(f, out.value);
      case CoinbaseField::salt:
        return r.hash32(f, out.salt);
      case CoinbaseField::count:
        break;
    }
    return r.skip(f);  // record() passes fields only
  });
}

}  // namespace miner
