/*
 * Builds a batch of made-up transactions that is fully determined by the shape and the tip. The
 * tip's height and previous header hash seed a ByteSource, and the helpers draw every length,
 * value and hash from that one source in a fixed order. An added, dropped or reordered draw
 * therefore changes everything drawn after it.
 */
#include "template_gen.h"

#include <array>
#include <string_view>

#include "core/blake3_digest.h"

namespace miner::devpool {
namespace {

// Pseudo-random bytes from one seed: block i is BLAKE3(seed || le64(i)).
class ByteSource {
 public:
  explicit ByteSource(const Hash32& seed) : seed_(seed) {}

  Hash32 hash32() {
    std::array<std::uint8_t, 40> message{};
    std::copy(seed_.begin(), seed_.end(), message.begin());
    for (int i = 0; i < 8; ++i) message[32 + i] = static_cast<std::uint8_t>(counter_ >> (8 * i));
    ++counter_;
    return blake3_of(message);
  }

  // Uses up a whole block even though only its first 8 bytes count, read as little-endian. The
  // result lies in 0 to bound - 1, and a bound of 0 means the full 64-bit range.
  std::uint64_t below(std::uint64_t bound) {
    const Hash32 h = hash32();
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= std::uint64_t{h[i]} << (8 * i);
    return bound == 0 ? v : v % bound;
  }

  // Starts on a new block and drops what is left of the last one: 40 bytes take two blocks and
  // discard 24 bytes, while a length of 0 takes none.
  ByteString bytes(std::size_t length) {
    ByteString out;
    out.reserve(length);
    while (out.size() < length) {
      const Hash32 h = hash32();
      for (std::uint8_t b : h) {
        if (out.size() == length) break;
        out.push_back(b);
      }
    }
    return out;
  }

 private:
  Hash32 seed_;
  std::uint64_t counter_ = 0;
};

// Timestamp and target are not hashed, so headers that differ only in those give the same
// transactions.
Hash32 template_seed(const TipHeader& header) {
  static constexpr std::string_view kTag = "devpool template";
  Blake3 hasher;
  hasher.update({reinterpret_cast<const std::uint8_t*>(kTag.data()), kTag.size()});
  std::array<std::uint8_t, 8> height{};
  for (int i = 0; i < 8; ++i) height[i] = static_cast<std::uint8_t>(header.height >> (8 * i));
  hasher.update(height);
  hasher.update(header.prev_header_hash);
  return hasher.finalize();
}

std::vector<InputReveal> make_inputs(ByteSource& src, std::uint32_t count) {
  std::vector<InputReveal> inputs;
  for (std::uint32_t i = 0; i < count; ++i) {
    InputReveal in;
    // Between 1 and 48 bytes, so the bytecode is never empty.
    in.predicate.bytecode = src.bytes(1 + src.below(48));
    in.value = 1 + src.below(1'000'000'000);
    in.salt = src.hash32();
    // Inputs 1, 3, 5 and so on get a commitment; a single input gets none.
    if (i % 2 == 1) in.commitment = src.hash32();
    inputs.push_back(std::move(in));
  }
  return inputs;
}

Witness make_witness(ByteSource& src, std::uint32_t items) {
  Witness w;
  // Items are 0 to 71 bytes long, so empty ones occur.
  for (std::uint32_t i = 0; i < items; ++i) w.stack.push_back(src.bytes(src.below(72)));
  return w;
}

std::vector<Output> make_outputs(ByteSource& src, std::uint32_t count) {
  std::vector<Output> outputs;
  for (std::uint32_t i = 0; i < count; ++i) {
    // Seven outputs give three Standard, two Confidential and two DataBurn. The braces in each
    // case matter, as they fix the draws to run left to right.
    switch (i % 3) {
      case 0:
        outputs.emplace_back(StandardOutput{src.hash32(), 1 + src.below(1'000'000'000), src.hash32()});
        break;
      case 1:
        outputs.emplace_back(ConfidentialOutput{src.hash32(), src.hash32(), src.hash32()});
        break;
      default:
        // The + 1 lets a payload reach the maximum size, because below() excludes its bound.
        outputs.emplace_back(DataBurnOutput{src.bytes(src.below(MAX_DATABURN_PAYLOAD_SIZE + 1)), src.below(10'000)});
        break;
    }
  }
  return outputs;
}

}  // namespace

Batch generate_template(const TemplateShape& shape, const TipHeader& header) {
  ByteSource src(template_seed(header));
  Batch batch;
  batch.prev_corvane = header.prev_corvane;
  batch.timestamp = header.timestamp;
  batch.target = header.target;
  batch.prev_header_hash = header.prev_header_hash;

  // Each commit takes two blocks, one for the hash and one for the number.
  for (std::uint32_t i = 0; i < shape.commits; ++i) batch.transactions.emplace_back(Commit{src.hash32(), src.below(0)});
  for (std::uint32_t i = 0; i < shape.reveals; ++i) {
    Reveal r;
    r.inputs = make_inputs(src, shape.inputs);
    for (std::uint32_t w = 0; w < shape.inputs; ++w) r.witnesses.push_back(make_witness(src, shape.witness_items));
    r.outputs = make_outputs(src, shape.outputs);
    r.salt = src.hash32();
    batch.transactions.emplace_back(std::move(r));
  }
  for (std::uint32_t i = 0; i < shape.consolidates; ++i) {
    Consolidate c;
    c.inputs = make_inputs(src, shape.inputs);
    c.witness = make_witness(src, shape.witness_items);
    c.outputs = make_outputs(src, shape.outputs);
    c.salt = src.hash32();
    batch.transactions.emplace_back(std::move(c));
  }
  for (std::uint32_t i = 0; i < shape.coinbase; ++i)
    batch.coinbase.push_back(CoinbaseOutput{src.hash32(), 1 + src.below(5'000'000'000), src.hash32()});
  // Drawn last, so switching the state root off leaves the rest of the batch unchanged.
  if (shape.state_root) batch.state_root = src.hash32();
  return batch;
}

}  // namespace miner::devpool
