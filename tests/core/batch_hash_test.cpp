/*
 * Pins down how a batch is reduced to one 32-byte chaining value. Expected hashes are built from
 * hand-laid message bytes and compared with the library's record, transaction and batch hashes,
 * starting from one sample batch that holds each transaction and output kind. A table of single
 * edits then shows which fields reach the chaining value and which do not. Because the hand-built
 * side uses the same BLAKE3 function as the code under test, a last test compares that function
 * with the external b3sum program, which must be installed for it to pass.
 */
#include "core/batch_hash.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

#include "core/blake3_digest.h"
#include "core/hex.h"
#include "support/hashes.h"
#include "util/process.h"

namespace miner::test {
namespace {

// Message bytes built by hand, piece by piece, as the format lays them out.
struct Bytes {
  ByteString data;
  // Returns the object itself so that pieces can be chained in message order.
  Bytes& add(std::span<const std::uint8_t> b) {
    data.insert(data.end(), b.begin(), b.end());
    return *this;
  }
  // Adds the characters alone, with no terminator or length prefix: "CONFIDENTIAL" gives 12 bytes
  // and "DATABURN" gives 8.
  Bytes& add(std::string_view tag) { return add({reinterpret_cast<const std::uint8_t*>(tag.data()), tag.size()}); }
  // Least significant byte first, and 8 bytes whatever the value: 500 (0x01F4) becomes F4 01
  // followed by six zero bytes.
  Bytes& le64(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) data.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }
  Hash32 hash() const { return blake3_of(data); }
};

// The empty optional is what makes this a plain input; with a commitment present, as in the next
// function, the other layout is hashed.
InputReveal plain_input() { return {Predicate{{1, 2, 3}}, 500, counting_hash(10), std::nullopt}; }
InputReveal confidential_input() { return {Predicate{{4, 5}}, 600, counting_hash(20), counting_hash(30)}; }

// The tests reach into this batch by position: transactions are Commit, Reveal, Consolidate, and
// the Reveal's outputs are Standard, Confidential, DataBurn. Changing the order makes std::get
// throw std::bad_variant_access. The hashes are made from differing arguments so that swapped
// fields can be told apart.
Batch sample_batch() {
  Batch b;
  b.prev_corvane = counting_hash(1);
  b.transactions.push_back(Commit{counting_hash(40), 77});
  Reveal reveal;
  reveal.inputs = {plain_input(), confidential_input()};
  reveal.witnesses = {Witness{{{9, 9}, {}}}};
  reveal.outputs = {StandardOutput{counting_hash(50), 1000, counting_hash(51)},
                    ConfidentialOutput{counting_hash(52), counting_hash(53), counting_hash(54)},
                    DataBurnOutput{{0xde, 0xad}, 3}};
  reveal.salt = counting_hash(60);
  b.transactions.push_back(reveal);
  b.transactions.push_back(Consolidate{
      {plain_input()}, Witness{{{1}}}, {StandardOutput{counting_hash(70), 1, counting_hash(71)}}, counting_hash(72)});
  b.extension = {123, counting_hash(80)};
  b.coinbase = {CoinbaseOutput{counting_hash(90), 50, counting_hash(91)},
                CoinbaseOutput{counting_hash(92), 25, counting_hash(93)}};
  b.timestamp = 1718000000000;
  b.target = counting_hash(100);
  b.state_root = counting_hash(110);
  b.prev_header_hash = counting_hash(120);
  return b;
}

// Requires a Reveal at index 1, and returns a reference so that a case can edit the batch in
// place.
Reveal& reveal_of(Batch& b) { return std::get<Reveal>(b.transactions[1]); }

TEST(BatchHashTest, RecordHashesHaveTheirLayouts) {
  const InputReveal plain = plain_input();
  // A plain input is 72 bytes: the bytecode's hash (32), the value (8) and the salt (32). The
  // bytecode goes in by its hash, so its length does not alter the message size.
  EXPECT_EQ(input_hash(plain), Bytes().add(blake3_of(plain.predicate.bytecode)).le64(500).add(plain.salt).hash());
  const InputReveal conf = confidential_input();
  // The tagged layout carries the commitment and leaves out the value, which is why changing a
  // confidential input's value has no effect in the next test.
  EXPECT_EQ(
      input_hash(conf),
      Bytes().add("CONFIDENTIAL").add(blake3_of(conf.predicate.bytecode)).add(*conf.commitment).add(conf.salt).hash());

  // Eight different bytes make a wrong byte order visible: the value must be laid out as 08 07 06
  // down to 01.
  const StandardOutput standard{counting_hash(1), 0x0102030405060708ULL, counting_hash(2)};
  EXPECT_EQ(output_hash(standard), Bytes().add(standard.address).le64(standard.value).add(standard.salt).hash());
  const ConfidentialOutput confidential{counting_hash(1), counting_hash(3), counting_hash(2)};
  EXPECT_EQ(
      output_hash(confidential),
      Bytes().add("CONFIDENTIAL").add(confidential.address).add(confidential.commitment).add(confidential.salt).hash());
  const DataBurnOutput burn{{7, 8, 9}, 42};
  EXPECT_EQ(output_hash(burn), Bytes().add("DATABURN").le64(42).add(burn.payload).hash());
  // An empty payload hashes the 8 tag bytes and the 8 value bytes only.
  Bytes empty_burn;
  empty_burn.add("DATABURN").le64(42);
  ASSERT_EQ(empty_burn.data.size(), 16u);
  EXPECT_EQ(output_hash(DataBurnOutput{{}, 42}), empty_burn.hash());

  // Same layout as a standard output, again without a tag.
  const CoinbaseOutput coinbase{counting_hash(5), 50, counting_hash(6)};
  EXPECT_EQ(coinbase_hash(coinbase), Bytes().add(coinbase.address).le64(50).add(coinbase.salt).hash());

  Batch b = sample_batch();
  const Reveal& r = reveal_of(b);
  Bytes tx;
  // All input hashes come first, then all output hashes, then the salt. No counts or separators
  // stand between them, and the witnesses do not appear.
  for (const auto& in : r.inputs) tx.add(input_hash(in));
  for (const auto& out : r.outputs) tx.add(output_hash(out));
  EXPECT_EQ(transaction_hash(r), tx.add(r.salt).hash());

  // The fold: each step hashes the running value with the next piece.
  Hash32 acc = b.prev_corvane;
  // A commit enters the fold by its commitment directly, without a hash of its own, whereas the
  // other two kinds enter by their transaction hash.
  acc = Bytes().add(acc).add(std::get<Commit>(b.transactions[0]).commitment).hash();
  acc = Bytes().add(acc).add(transaction_hash(r)).hash();
  acc = Bytes().add(acc).add(transaction_hash(std::get<Consolidate>(b.transactions[2]))).hash();
  for (const auto& c : b.coinbase) acc = Bytes().add(acc).add(coinbase_hash(c)).hash();
  // The state root goes in last, after the coinbase outputs, and only because it is not zero here;
  // a zero root adds no step.
  acc = Bytes().add(acc).add(b.state_root).hash();
  EXPECT_EQ(batch_chaining_value(b), acc);
}

TEST(BatchHashTest, WhatIsHashedAndWhatIsNot) {
  struct Case {
    const char* change;
    std::function<void(Batch&)> apply;
    bool changes;
  };
  // The true rows cover contents, order and layout: giving a plain input a commitment switches it
  // to the tagged form, and zeroing the state root drops the last fold step. The false rows cover
  // witnesses, the spam nonce, a confidential input's value and the batch fields outside the fold.
  const Case cases[] = {
      {"prev_corvane byte", [](Batch& b) { b.prev_corvane[31] ^= 1; }, true},
      {"swap transactions", [](Batch& b) { std::swap(b.transactions[0], b.transactions[1]); }, true},
      {"swap inputs", [](Batch& b) { std::swap(reveal_of(b).inputs[0], reveal_of(b).inputs[1]); }, true},
      {"swap outputs", [](Batch& b) { std::swap(reveal_of(b).outputs[0], reveal_of(b).outputs[2]); }, true},
      {"swap coinbase outputs", [](Batch& b) { std::swap(b.coinbase[0], b.coinbase[1]); }, true},
      {"commit commitment", [](Batch& b) { std::get<Commit>(b.transactions[0]).commitment[0] ^= 1; }, true},
      {"input bytecode byte", [](Batch& b) { reveal_of(b).inputs[0].predicate.bytecode[2] ^= 1; }, true},
      {"input value", [](Batch& b) { reveal_of(b).inputs[0].value += 1; }, true},
      {"input salt", [](Batch& b) { reveal_of(b).inputs[0].salt[5] ^= 1; }, true},
      {"input commitment", [](Batch& b) { (*reveal_of(b).inputs[1].commitment)[0] ^= 1; }, true},
      {"input given a commitment", [](Batch& b) { reveal_of(b).inputs[0].commitment = counting_hash(0); }, true},
      {"standard address", [](Batch& b) { std::get<StandardOutput>(reveal_of(b).outputs[0]).address[0] ^= 1; }, true},
      {"standard value", [](Batch& b) { std::get<StandardOutput>(reveal_of(b).outputs[0]).value += 1; }, true},
      {"confidential commitment",
       [](Batch& b) { std::get<ConfidentialOutput>(reveal_of(b).outputs[1]).commitment[0] ^= 1; }, true},
      {"burn payload byte", [](Batch& b) { std::get<DataBurnOutput>(reveal_of(b).outputs[2]).payload[1] ^= 1; }, true},
      {"burn value", [](Batch& b) { std::get<DataBurnOutput>(reveal_of(b).outputs[2]).value_burned += 1; }, true},
      {"transaction salt", [](Batch& b) { reveal_of(b).salt[0] ^= 1; }, true},
      {"coinbase address", [](Batch& b) { b.coinbase[1].address[0] ^= 1; }, true},
      {"coinbase value", [](Batch& b) { b.coinbase[1].value += 1; }, true},
      {"coinbase salt", [](Batch& b) { b.coinbase[1].salt[0] ^= 1; }, true},
      {"state root byte", [](Batch& b) { b.state_root[0] ^= 1; }, true},
      {"state root zeroed", [](Batch& b) { b.state_root = Hash32{}; }, true},
      {"spam nonce", [](Batch& b) { std::get<Commit>(b.transactions[0]).spam_nonce += 1; }, false},
      {"witness item", [](Batch& b) { reveal_of(b).witnesses[0].stack[0][0] ^= 1; }, false},
      {"witness added",
       [](Batch& b) {
         reveal_of(b).witnesses.push_back(Witness{{{1, 2, 3}}});
       },
       false},
      {"consolidate witness", [](Batch& b) { std::get<Consolidate>(b.transactions[2]).witness.stack.clear(); }, false},
      {"confidential input value", [](Batch& b) { reveal_of(b).inputs[1].value += 1; }, false},
      {"extension",
       [](Batch& b) {
         b.extension = {999, counting_hash(7)};
       },
       false},
      {"timestamp", [](Batch& b) { b.timestamp += 1; }, false},
      {"target", [](Batch& b) { b.target[0] ^= 1; }, false},
      {"prev_header_hash", [](Batch& b) { b.prev_header_hash[0] ^= 1; }, false},
      {"reveal turned consolidate",
       [](Batch& b) {
         // Keeps inputs, outputs and salt and changes only the kind and the witness. The value
         // stays equal because the transaction hash does not include which of the two kinds it is.
         Reveal r = reveal_of(b);
         b.transactions[1] = Consolidate{r.inputs, Witness{{{5}}}, r.outputs, r.salt};
       },
       false},
  };
  const Hash32 base = batch_chaining_value(sample_batch());
  for (const Case& c : cases) {
    // A fresh batch for each case keeps edits from adding up, so a difference from base comes from
    // this case alone.
    Batch b = sample_batch();
    c.apply(b);
    EXPECT_EQ(batch_chaining_value(b) != base, c.changes) << c.change;
  }
  // A Standard and a Confidential output over the same bytes differ, as do the two input kinds.
  EXPECT_NE(output_hash(StandardOutput{counting_hash(1), 0, counting_hash(2)}),
            output_hash(ConfidentialOutput{counting_hash(1), Hash32{}, counting_hash(2)}));
  // The commitment is all zero but present: the layout follows from whether the optional is set,
  // not from its value.
  InputReveal with = plain_input();
  with.commitment = Hash32{};
  EXPECT_NE(input_hash(with), input_hash(plain_input()));
}

TEST(BatchHashTest, EmptyBatchAndStateRoot) {
  Batch b;
  b.prev_corvane = counting_hash(3);
  EXPECT_EQ(batch_chaining_value(b), b.prev_corvane);  // nothing to fold, zero state root
  // Sets the final byte so that a zero test that stopped short of the end of the root would be
  // caught.
  b.state_root[31] = 1;                                // only the last byte set: folded in
  EXPECT_EQ(batch_chaining_value(b), Bytes().add(b.prev_corvane).add(b.state_root).hash());
}

// The bytes' BLAKE3 hash according to the b3sum program, an independent implementation.
std::string b3sum(const ByteString& bytes) {
  // Must be a writable array, since mkstemp replaces the six X characters in place.
  char path[] = "/tmp/batch_hash_test_XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return "mkstemp failed";
  // The result is kept rather than acted on at once, so that the descriptor is closed and the file
  // removed even after a short write.
  const bool written = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  close(fd);
  SystemCommandRunner runner;
  auto out = runner.run("b3sum", {"--no-names", path});
  unlink(path);
  // The failure texts are not hex digests, so a caller's comparison fails and shows the reason.
  if (!written || !out.ok() || out->exit_code != 0) return "b3sum failed";
  // Keeps the 64 hex digits of the 32-byte hash and drops the newline after them.
  return out->out.substr(0, 64);
}

TEST(BatchHashTest, LongBytecodeMatchesB3sum) {
  // BLAKE3 splits its input into 1024-byte chunks, so these lengths cover empty input, exactly one
  // full chunk, the first byte of a second chunk, and five chunks (4 x 1024 + 904).
  for (std::size_t length : {std::size_t{0}, std::size_t{1024}, std::size_t{1025}, std::size_t{5000}}) {
    InputReveal input = plain_input();
    input.predicate.bytecode.resize(length);
    // Gives 3, 10, 17 and so on, wrapping at 256: i = 37 gives 262, stored as 6.
    for (std::size_t i = 0; i < length; ++i) input.predicate.bytecode[i] = static_cast<std::uint8_t>(i * 7 + 3);
    const std::string bytecode_hash = b3sum(input.predicate.bytecode);
    EXPECT_EQ(encode_hex(blake3_of(input.predicate.bytecode)), bytecode_hash) << length;
    auto decoded = decode_hex(bytecode_hash);
    ASSERT_TRUE(decoded.ok()) << bytecode_hash;
    // Checks the outer hash independently too: the 72-byte message is built from b3sum's own
    // bytecode hash, not from the library's.
    EXPECT_EQ(encode_hex(input_hash(input)), b3sum(Bytes().add(*decoded).le64(input.value).add(input.salt).data))
        << length;
  }
}

}  // namespace
}  // namespace miner::test
