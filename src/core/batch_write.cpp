// The batch document writers: one walk over the records, members in declaration order or sorted.
#include <array>
#include <cstddef>
#include <span>
#include <string_view>
#include <type_traits>

#include "core/json_write.h"
#include "core/wire_schema.h"

namespace miner {
namespace {

using namespace wire;

// Applies to the members of records; lists keep their own order in both.
enum class MemberOrder { declared, sorted };

class Writer;

// A borrowed callable that writes one value.
struct Body {
  // Points at the caller's lambda with its type erased, so bodies of different types fit in one
  // array.
  const void* callable;
  void (*write)(const void* callable, Writer& w);
};

// The value of the member `F` names: a field of a record, or the one member of an enumeration value.
template <auto F>
struct Member {
  Body body;
};

// `body` must outlive the object() call it is passed to, as a lambda in the same expression does.
template <auto F, typename B>
Member<F> member(const B& body) {
  // The inner lambda captures nothing, so it converts to a plain function pointer; it is compiled
  // for this B and casts the pointer back to it. The body is neither copied nor allocated.
  return {{&body, [](const void* p, Writer& w) { (*static_cast<const B*>(p))(w); }}};
}

// Positions of a record's fields in ascending byte order of their names.
template <typename Field>
constexpr std::array<std::size_t, kCount<Field>> sorted_positions() {
  // An insertion sort of indexes rather than names. Names b, c, a give {2, 0, 1}: index 2 moves
  // past 1 and 0 into the first place.
  constexpr std::span<const std::string_view> names = wire::names(Field{});
  std::array<std::size_t, kCount<Field>> order{};
  for (std::size_t i = 0; i < order.size(); ++i) {
    std::size_t j = i;
    for (; j > 0 && names[i] < names[order[j - 1]]; --j) order[j] = order[j - 1];
    order[j] = i;
  }
  return order;
}

// One table per field type, built at compile time, so sorted output costs a lookup per member.
template <typename Field>
constexpr std::array<std::size_t, kCount<Field>> kSortedPositions = sorted_positions<Field>();

// The fields are every field of their record, each once, in declaration order.
template <typename Field, auto... Fields>
constexpr bool every_field_in_order() {
  if constexpr (!(std::is_same_v<decltype(Fields), Field> && ...)) {
    return false;
  } else {
    // The fold runs left to right, so the first field must have index 0, the next 1 and so on; the
    // count catches fields missing at the end.
    std::size_t i = 0;
    return sizeof...(Fields) == kCount<Field> && ((index(Fields) == i++) && ...);
  }
}

// Appends JSON text to a string it borrows, which must outlive it. The same Writer is passed down
// through nested bodies, so one order applies at every depth.
class Writer {
 public:
  Writer(std::string& out, MemberOrder order) : out_(out), order_(order) {}

  void u64(std::uint64_t v) { append_u64(out_, v); }
  void bytes(std::span<const std::uint8_t> b) { append_byte_array(out_, b); }
  void null() { out_ += "null"; }

  // A record: one member for each of its fields, given in declaration order. Sorted output
  // writes them in ascending byte order of their names.
  template <auto First, auto... Rest>
  void object(const Member<First>& first, const Member<Rest>&... rest) {
    using Field = decltype(First);
    static_assert(every_field_in_order<Field, First, Rest...>(), "one member per field, in declaration order");
    // The check above makes a body's place here equal to its field's index, which both the table
    // and the cast below rely on.
    const std::array<Body, kCount<Field>> bodies{first.body, rest.body...};
    out_.push_back('{');
    for (std::size_t k = 0; k < bodies.size(); ++k) {
      // k is the place in the output and i the field: with a table of {2, 0, 1} the third field is
      // written first.
      const std::size_t i = order_ == MemberOrder::sorted ? kSortedPositions<Field>[k] : k;
      // Tests k, not i, since in sorted output field 0 need not come first.
      if (k != 0) out_.push_back(',');
      key(wire::name(static_cast<Field>(i)));
      bodies[i].write(bodies[i].callable, *this);
    }
    out_.push_back('}');
  }

  // An enumeration value: an object whose one member is named after the variant.
  template <auto V>
  void variant(const Member<V>& content) {
    // With a single member there is nothing to order, so order_ is not consulted.
    out_.push_back('{');
    key(wire::name(V));
    content.body.write(content.body.callable, *this);
    out_.push_back('}');
  }

  template <typename T, typename F>
  void array(const std::vector<T>& items, F&& item) {
    out_.push_back('[');
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i != 0) out_.push_back(',');
      item(items[i]);
    }
    out_.push_back(']');
  }

 private:
  void key(std::string_view name) {
    // Names are copied without escaping, so a wire name must not hold a quote, backslash or
    // control character.
    out_.push_back('"');
    out_ += name;
    out_ += "\":";
  }

  std::string& out_;
  MemberOrder order_;
};

void write(Writer& w, const InputReveal& in);
void write(Writer& w, const Witness& witness);
void write(Writer& w, const Output& output);

template <typename T>
void write_list(Writer& w, const std::vector<T>& items) {
  w.array(items, [&w](const T& item) { write(w, item); });
}

void write(Writer& w, const InputReveal& in) {
  // The lambdas are temporaries that live until the whole object() expression ends, so the
  // pointers kept in the members stay valid while it writes.
  w.object(member<InputField::predicate>([&](Writer& w) {
             w.variant(member<PredicateVariant::Script>([&](Writer& w) {
               w.object(member<ScriptField::bytecode>([&](Writer& w) { w.bytes(in.predicate.bytecode); }));
             }));
           }),
           member<InputField::value>([&](Writer& w) { w.u64(in.value); }),
           member<InputField::salt>([&](Writer& w) { w.bytes(in.salt); }),
           member<InputField::commitment>([&](Writer& w) {
             // A missing commitment is written as null rather than left out, because object()
             // needs a member for every field.
             if (in.commitment) {
               w.bytes(*in.commitment);
             } else {
               w.null();
             }
           }));
}

void write(Writer& w, const Witness& witness) {
  // The variant's content is the stack itself, an array of byte arrays, with no record between.
  w.variant(member<WitnessVariant::ScriptInputs>(
      [&](Writer& w) { w.array(witness.stack, [&w](const ByteString& item) { w.bytes(item); }); }));
}

void write(Writer& w, const Output& output) {
  if (const auto* o = std::get_if<StandardOutput>(&output)) {
    w.variant(member<OutputVariant::Standard>([&](Writer& w) {
      w.object(member<StandardField::address>([&](Writer& w) { w.bytes(o->address); }),
               member<StandardField::value>([&](Writer& w) { w.u64(o->value); }),
               member<StandardField::salt>([&](Writer& w) { w.bytes(o->salt); }));
    }));
  } else if (const auto* c = std::get_if<ConfidentialOutput>(&output)) {
    w.variant(member<OutputVariant::Confidential>([&](Writer& w) {
      w.object(member<ConfidentialField::address>([&](Writer& w) { w.bytes(c->address); }),
               member<ConfidentialField::commitment>([&](Writer& w) { w.bytes(c->commitment); }),
               member<ConfidentialField::salt>([&](Writer& w) { w.bytes(c->salt); }));
    }));
  } else {
    // std::get throws on any other alternative, so one added to Output needs a branch of its own
    // above.
    const auto& d = std::get<DataBurnOutput>(output);
    w.variant(member<OutputVariant::DataBurn>([&](Writer& w) {
      w.object(member<DataBurnField::payload>([&](Writer& w) { w.bytes(d.payload); }),
               member<DataBurnField::value_burned>([&](Writer& w) { w.u64(d.value_burned); }));
    }));
  }
}

void write(Writer& w, const Transaction& tx) {
  if (const auto* c = std::get_if<Commit>(&tx)) {
    w.variant(member<TransactionVariant::Commit>([&](Writer& w) {
      w.object(member<CommitField::commitment>([&](Writer& w) { w.bytes(c->commitment); }),
               member<CommitField::spam_nonce>([&](Writer& w) { w.u64(c->spam_nonce); }));
    }));
  } else if (const auto* r = std::get_if<Reveal>(&tx)) {
    w.variant(member<TransactionVariant::Reveal>([&](Writer& w) {
      w.object(member<RevealField::inputs>([&](Writer& w) { write_list(w, r->inputs); }),
               member<RevealField::witnesses>([&](Writer& w) { write_list(w, r->witnesses); }),
               member<RevealField::outputs>([&](Writer& w) { write_list(w, r->outputs); }),
               member<RevealField::salt>([&](Writer& w) { w.bytes(r->salt); }));
    }));
  } else {
    // A Consolidate has one witness, written as a single value, where a Reveal has a list.
    const auto& k = std::get<Consolidate>(tx);
    w.variant(member<TransactionVariant::Consolidate>([&](Writer& w) {
      w.object(member<ConsolidateField::inputs>([&](Writer& w) { write_list(w, k.inputs); }),
               member<ConsolidateField::witness>([&](Writer& w) { write(w, k.witness); }),
               member<ConsolidateField::outputs>([&](Writer& w) { write_list(w, k.outputs); }),
               member<ConsolidateField::salt>([&](Writer& w) { w.bytes(k.salt); }));
    }));
  }
}

void write(Writer& w, const CoinbaseOutput& c) {
  w.object(member<CoinbaseField::address>([&](Writer& w) { w.bytes(c.address); }),
           member<CoinbaseField::value>([&](Writer& w) { w.u64(c.value); }),
           member<CoinbaseField::salt>([&](Writer& w) { w.bytes(c.salt); }));
}

void write(Writer& w, const Batch& b) {
  // An empty coinbase and an all-zero state_root are still written, as [] and as zeros, even if
  // the document read had neither.
  w.object(member<BatchField::prev_corvane>([&](Writer& w) { w.bytes(b.prev_corvane); }),
           member<BatchField::transactions>([&](Writer& w) { write_list(w, b.transactions); }),
           member<BatchField::extension>([&](Writer& w) {
             w.object(member<ExtensionField::nonce>([&](Writer& w) { w.u64(b.extension.nonce); }),
                      member<ExtensionField::final_hash>([&](Writer& w) { w.bytes(b.extension.final_hash); }));
           }),
           member<BatchField::coinbase>([&](Writer& w) { write_list(w, b.coinbase); }),
           member<BatchField::timestamp>([&](Writer& w) { w.u64(b.timestamp); }),
           member<BatchField::target>([&](Writer& w) { w.bytes(b.target); }),
           member<BatchField::state_root>([&](Writer& w) { w.bytes(b.state_root); }),
           member<BatchField::prev_header_hash>([&](Writer& w) { w.bytes(b.prev_header_hash); }));
}

}  // namespace

// Appends to `out` without clearing it, so text already there stays in front.
void write_batch(std::string& out, const Batch& batch) {
  Writer w(out, MemberOrder::declared);
  write(w, batch);
}

// The walk is the same as for write_batch; only the place of members within each record differs,
// so both texts hold the same values.
void write_batch_sorted(std::string& out, const Batch& batch) {
  Writer w(out, MemberOrder::sorted);
  write(w, batch);
}

}  // namespace miner
