#include "core/pow.h"

#include <gtest/gtest.h>

#include "core/blake3_digest.h"
#include "core/hex.h"

namespace miner::test {
namespace {

Hash32 counting() {
  Hash32 m;
  for (int i = 0; i < 32; ++i) m[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
  return m;
}

TEST(PowTest, KnownAnswers) {
  struct Case {
    Hash32 input;
    std::uint64_t nonce;
    std::uint32_t iters;
    std::string expected;
  };
  const Case cases[] = {
      {Hash32{}, 0, 0, "352bd266dae53c6e6a29244011cfa029813d0ab8434b2a2b830a487d882832ba"},
      {Hash32{}, 0, 1, "3dccc7365135c3f59e82148bfd54e9bdf04f01ca5d312558678b9ff7c8d8f81f"},
      {counting(), 1, 0, "52ea4d5c02f5f333684752d43c0375ffbb4e9022e69cbfaece5d403b6bbe843e"},
      {counting(), 1, 1, "eec254cace5606a1f6cbf6e2142656da933fd67b2eea38c4d39b55ce4d159eff"},
      {counting(), 1ULL << 63, 0, "1f10bc66f41e3f308e0c60f9818457b36e0ec72d493cee296ac3a627414a5d37"},
      {Hash32{}, 0, POW_ITERS, "a713dea125b1e8bf085776df4a201a2021745a72a324f3984a7d16083d691369"},
      {counting(), 1, POW_ITERS, "f1e11dc61a8dfca871cd76c41e350ac637d059074669a105f0cf470453792484"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(encode_hex(pow_hash(c.input, c.nonce, c.iters)), c.expected) << c.nonce << "/" << c.iters;
}

TEST(PowTest, SeedIsInputThenLittleEndianNonce) {
  const Hash32 input = counting();
  std::vector<std::uint8_t> seed(input.begin(), input.end());
  for (std::uint8_t b : {1, 0, 0, 0, 0, 0, 0, 0}) seed.push_back(b);
  EXPECT_EQ(pow_hash(counting(), 1, 0), blake3_of(seed));
  EXPECT_EQ(pow_hash(counting(), 1, 1), blake3_of(blake3_of(seed)));
}

TEST(PowTest, MiningInputLayout) {
  Hash32 prev, chain, root, target;
  prev.fill(1);
  chain.fill(2);
  root.fill(3);
  target.fill(4);
  std::vector<std::uint8_t> message;
  for (const Hash32* h : {&prev, &chain, &root}) message.insert(message.end(), h->begin(), h->end());
  for (std::uint8_t b : {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}) message.push_back(b);
  message.insert(message.end(), target.begin(), target.end());
  ASSERT_EQ(message.size(), 136u);
  EXPECT_EQ(compute_mining_input(prev, chain, root, 0x0102030405060708ULL, target), blake3_of(message));
}

TEST(PowTest, MeetsTarget) {
  Hash32 ff;
  ff.fill(0xff);
  Hash32 low_last = ff;
  low_last[31] = 0xfe;
  Hash32 big_first{};
  big_first[0] = 0x80;
  Hash32 target{};
  target[0] = 0x7f;
  target.back() = 0xff;
  struct Case {
    Hash32 hash, target;
    bool meets;
  };
  const Case cases[] = {
      {ff, ff, false},              // equal never meets
      {low_last, ff, true},         // differs only in byte 31, hash smaller
      {ff, low_last, false},        // ... hash larger
      {big_first, target, false},   // byte 0 larger decides, whatever follows
      {Hash32{}, Hash32{}, false},  // zero target is met by nothing
      {Hash32{}, ff, true},         // 0xff.. target is met by everything else
  };
  for (const Case& c : cases) EXPECT_EQ(meets_target(c.hash, c.target), c.meets) << encode_hex(c.hash);
}

}  // namespace
}  // namespace miner::test
