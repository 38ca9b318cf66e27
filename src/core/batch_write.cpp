// The batch document writers: one walk over the records, members in declaration order or sorted.
#include <array>
#include <initializer_list>
#include <string_view>

#include "core/json_write.h"

namespace miner {
namespace {

enum class MemberOrder { declared, sorted };

class Writer;

// One object member: its name and a borrowed callable that writes its value.
struct Member {
  std::string_view name;
  const void* body;
  void (*write)(const void* body, Writer& w);
};

class Writer {
 public:
  Writer(std::string& out, MemberOrder order) : out_(out), order_(order) {}

  void u64(std::uint64_t v) { append_u64(out_, v); }
  void bytes(std::span<const std::uint8_t> b) { append_byte_array(out_, b); }
  void null() { out_ += "null"; }

  // Members are given in declaration order; sorted output reorders them by name, byte-wise.
  void object(std::initializer_list<Member> members) {
    std::array<const Member*, 8> order;  // no record has more members
    std::size_t n = 0;
    for (const Member& m : members)
      if (n < order.size()) order[n++] = &m;
    if (order_ == MemberOrder::sorted) {
      // Insertion sort: at most 8 names.
      for (std::size_t i = 1; i < n; ++i) {
        const Member* m = order[i];
        std::size_t j = i;
        for (; j > 0 && m->name < order[j - 1]->name; --j) order[j] = order[j - 1];
        order[j] = m;
      }
    }
    out_.push_back('{');
    for (std::size_t i = 0; i < n; ++i) {
      if (i != 0) out_.push_back(',');
      out_.push_back('"');
      out_ += order[i]->name;
      out_ += "\":";
      order[i]->write(order[i]->body, *this);
    }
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
  std::string& out_;
  MemberOrder order_;
};

// `body` must outlive the object() call it is passed to, as a lambda in the same expression does.
template <typename F>
Member member(std::string_view name, const F& body) {
  return {name, &body, [](const void* p, Writer& w) { (*static_cast<const F*>(p))(w); }};
}

void write(Writer& w, const InputReveal& in);
void write(Writer& w, const Witness& witness);
void write(Writer& w, const Output& output);

template <typename T>
void write_list(Writer& w, const std::vector<T>& items) {
  w.array(items, [&w](const T& item) { write(w, item); });
}

void write(Writer& w, const InputReveal& in) {
  w.object({
      member("predicate",
             [&](Writer& w) {
               w.object({member("Script", [&](Writer& w) {
                 w.object({member("bytecode", [&](Writer& w) { w.bytes(in.predicate.bytecode); })});
               })});
             }),
      member("value", [&](Writer& w) { w.u64(in.value); }),
      member("salt", [&](Writer& w) { w.bytes(in.salt); }),
      member("commitment",
             [&](Writer& w) {
               if (in.commitment) {
                 w.bytes(*in.commitment);
               } else {
                 w.null();
               }
             }),
  });
}

void write(Writer& w, const Witness& witness) {
  w.object({member("ScriptInputs",
                   [&](Writer& w) { w.array(witness.stack, [&w](const ByteString& item) { w.bytes(item); }); })});
}

void write(Writer& w, const Output& output) {
  if (const auto* o = std::get_if<StandardOutput>(&output)) {
    w.object({member("Standard", [&](Writer& w) {
      w.object({member("address", [&](Writer& w) { w.bytes(o->address); }),
                member("value", [&](Writer& w) { w.u64(o->value); }),
                member("salt", [&](Writer& w) { w.bytes(o->salt); })});
    })});
  } else if (const auto* c = std::get_if<ConfidentialOutput>(&output)) {
    w.object({member("Confidential", [&](Writer& w) {
      w.object({member("address", [&](Writer& w) { w.bytes(c->address); }),
                member("commitment", [&](Writer& w) { w.bytes(c->commitment); }),
                member("salt", [&](Writer& w) { w.bytes(c->salt); })});
    })});
  } else {
    const auto& d = std::get<DataBurnOutput>(output);
    w.object({member("DataBurn", [&](Writer& w) {
      w.object({member("payload", [&](Writer& w) { w.bytes(d.payload); }),
                member("value_burned", [&](Writer& w) { w.u64(d.value_burned); })});
    })});
  }
}

void write(Writer& w, const Transaction& tx) {
  if (const auto* c = std::get_if<Commit>(&tx)) {
    w.object({member("Commit", [&](Writer& w) {
      w.object({member("commitment", [&](Writer& w) { w.bytes(c->commitment); }),
                member("spam_nonce", [&](Writer& w) { w.u64(c->spam_nonce); })});
    })});
  } else if (const auto* r = std::get_if<Reveal>(&tx)) {
    w.object({member("Reveal", [&](Writer& w) {
      w.object({member("inputs", [&](Writer& w) { write_list(w, r->inputs); }),
                member("witnesses", [&](Writer& w) { write_list(w, r->witnesses); }),
                member("outputs", [&](Writer& w) { write_list(w, r->outputs); }),
                member("salt", [&](Writer& w) { w.bytes(r->salt); })});
    })});
  } else {
    const auto& k = std::get<Consolidate>(tx);
    w.object({member("Consolidate", [&](Writer& w) {
      w.object({member("inputs", [&](Writer& w) { write_list(w, k.inputs); }),
                member("witness", [&](Writer& w) { write(w, k.witness); }),
                member("outputs", [&](Writer& w) { write_list(w, k.outputs); }),
                member("salt", [&](Writer& w) { w.bytes(k.salt); })});
    })});
  }
}

void write(Writer& w, const CoinbaseOutput& c) {
  w.object({member("address", [&](Writer& w) { w.bytes(c.address); }),
            member("value", [&](Writer& w) { w.u64(c.value); }), member("salt", [&](Writer& w) { w.bytes(c.salt); })});
}

void write(Writer& w, const Batch& b) {
  w.object({
      member("prev_corvane", [&](Writer& w) { w.bytes(b.prev_corvane); }),
      member("transactions", [&](Writer& w) { write_list(w, b.transactions); }),
      member("extension",
             [&](Writer& w) {
               w.object({member("nonce", [&](Writer& w) { w.u64(b.extension.nonce); }),
                         member("final_hash", [&](Writer& w) { w.bytes(b.extension.final_hash); })});
             }),
      member("coinbase", [&](Writer& w) { write_list(w, b.coinbase); }),
      member("timestamp", [&](Writer& w) { w.u64(b.timestamp); }),
      member("target", [&](Writer& w) { w.bytes(b.target); }),
      member("state_root", [&](Writer& w) { w.bytes(b.state_root); }),
      member("prev_header_hash", [&](Writer& w) { w.bytes(b.prev_header_hash); }),
  });
}

}  // namespace

void write_batch(std::string& out, const Batch& batch) {
  Writer w(out, MemberOrder::declared);
  write(w, batch);
}

void write_batch_sorted(std::string& out, const Batch& batch) {
  Writer w(out, MemberOrder::sorted);
  write(w, batch);
}

}  // namespace miner
