/*
 * Pins the exact results and error texts of the hex decoder, the 32-byte hex field reader and the
 * address parser, then those of the byte-array writer and the white-space trimmers. The address
 * tests build their checksums with the same BLAKE3 and hex functions used elsewhere instead of
 * spelling them out, so they check that the pieces agree, not the digest itself. Messages are
 * compared in full, so rewording one breaks a test here.
 */
#include "core/hex.h"

#include <gtest/gtest.h>

#include "core/blake3_digest.h"
#include "core/json_write.h"
#include "core/text.h"

namespace miner::test {
namespace {

const std::string kHex64 = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

TEST(HexTest, DecodeFailures) {
  struct Case {
    std::string text;
    std::string message;
  };
  // Positions count from 0 over the whole text, not over digit pairs. The last case is four bytes
  // but three characters: its length passes as even, so length is counted in bytes, while the
  // message quotes the whole two-byte character.
  const Case cases[] = {
      {"abc", "Odd number of digits"},
      {"zz1", "Odd number of digits"},  // length is checked before the digits
      {"0g", "Invalid character 'g' at position 1"},
      {"xg", "Invalid character 'x' at position 0"},  // first bad character of a pair wins
      {"00112x", "Invalid character 'x' at position 5"},
      {"0011x2", "Invalid character 'x' at position 4"},
      {"00\xc3\xa9", "Invalid character '\xc3\xa9' at position 2"},
  };
  for (const Case& c : cases) {
    auto r = decode_hex(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().message(), c.message) << c.text;
  }
}

TEST(HexTest, DecodeAndEncodeRoundTrip) {
  EXPECT_TRUE(decode_hex("")->empty());
  EXPECT_EQ(*decode_hex("00ffA0aB"), (ByteString{0x00, 0xff, 0xa0, 0xab}));
  // All 256 values put each hex digit in both the high and the low place. The "feff" check also
  // fixes the output as lower case, though decoding takes either case.
  const ByteString all = [] {
    ByteString b;
    for (int i = 0; i < 256; ++i) b.push_back(static_cast<std::uint8_t>(i));
    return b;
  }();
  const std::string text = encode_hex(all);
  EXPECT_EQ(text.substr(0, 8), "00010203");
  EXPECT_EQ(text.substr(text.size() - 4), "feff");
  EXPECT_EQ(*decode_hex(text), all);
}

// Digits are decoded before the size is checked: 63 characters report an odd count, not a wrong
// number of bytes.
TEST(HexTest, Hex32Field) {
  auto odd = parse_hex32_field(std::string(63, 'a'), "target");
  ASSERT_FALSE(odd.ok());
  EXPECT_EQ(odd.error().one_line(), "invalid target hex: Odd number of digits");
  auto bad = parse_hex32_field(std::string(62, 'a') + "q0", "share_target");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().one_line(), "invalid share_target hex: Invalid character 'q' at position 62");

  struct Case {
    std::size_t chars;
    std::string message;
  };
  // Sizes in the message are decoded bytes, half the characters: 62 give 31 and 66 give 33.
  for (const Case& c : {Case{0, "target must be 32 bytes, got 0"}, Case{62, "target must be 32 bytes, got 31"},
                        Case{66, "target must be 32 bytes, got 33"}}) {
    auto r = parse_hex32_field(std::string(c.chars, '1'), "target");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.message);
    // A wrong size is the whole error, with no cause beneath it.
    EXPECT_TRUE(r.error().causes().empty());
  }
  std::string upper = kHex64;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(ch));
  EXPECT_EQ(*parse_hex32_field(upper, "share_target"), *parse_hex32_field(kHex64, "share_target"));
}

// The first 4 digest bytes as 8 hex digits, which bring a 64-character address to 72. The digest
// is taken over the decoded bytes, not the text, and `hex64` must be valid hex.
std::string checksum_of(const std::string& hex64) {
  const Hash32 digest = blake3_of(*decode_hex(hex64));
  return encode_hex(std::span(digest).first(4));
}

TEST(AddressTest, AcceptedForms) {
  const Address expected = *parse_hex32_field(kHex64, "a");
  EXPECT_EQ(*parse_address(kHex64), expected);
  std::string sum = checksum_of(kHex64);
  EXPECT_EQ(*parse_address(kHex64 + sum), expected);
  for (char& ch : sum) ch = static_cast<char>(std::toupper(ch));
  EXPECT_EQ(*parse_address(kHex64 + sum), expected);
}

TEST(AddressTest, Failures) {
  const std::string sum = checksum_of(kHex64);
  std::string wrong_sum = kHex64 + sum;
  // Index 70 lies in the checksum, which spans 64 to 71. Swapping in another valid digit keeps the
  // text decodable, so the failure comes from the comparison.
  wrong_sum[70] = wrong_sum[70] == '0' ? '1' : '0';
  std::string wrong_body = kHex64 + sum;
  wrong_body[3] = wrong_body[3] == '0' ? '1' : '0';
  std::string x_at_5 = kHex64;
  x_at_5[5] = 'x';
  struct Case {
    std::string text;
    std::string message;
  };
  // Length is judged first: 65 characters is odd, yet the length message is given. In a
  // 72-character address, positions run on into the checksum, hence 70.
  const Case cases[] = {
      {"", "Invalid address length: expected 64 or 72 characters, got 0"},
      {kHex64.substr(1), "Invalid address length: expected 64 or 72 characters, got 63"},
      {kHex64 + "0", "Invalid address length: expected 64 or 72 characters, got 65"},
      {wrong_sum, "Checksum mismatch! The address contains a typo."},
      {wrong_body, "Checksum mismatch! The address contains a typo."},
      {x_at_5, "Invalid hex: Invalid character 'x' at position 5"},
      {(kHex64 + sum).substr(0, 70) + "zz", "Invalid hex: Invalid character 'z' at position 70"},
  };
  for (const Case& c : cases) {
    auto r = parse_address(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().message(), c.message) << c.text;
  }
}

TEST(JsonBytesTest, ArrayForms) {
  std::string out;
  append_byte_array(out, Hash32{});
  EXPECT_EQ(out, "[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]");
  out.clear();
  append_byte_array(out, ByteString{});
  EXPECT_EQ(out, "[]");
  out.clear();
  append_byte_array(out, ByteString{0, 17, 255});
  EXPECT_EQ(out, "[0,17,255]");
}

TEST(TextTest, TrimsUnicodeWhiteSpace) {
  EXPECT_EQ(trim_unicode_whitespace(" \t\n ab c \r\n"), "ab c");
  EXPECT_EQ(trim_unicode_whitespace("\xc2\xa0\xe3\x80\x80x\xe2\x80\x89"), "x");  // NBSP, ideographic, thin space
  EXPECT_EQ(trim_unicode_whitespace("\xe2\x80\x8bx"), "\xe2\x80\x8bx");          // zero-width space is not
  EXPECT_EQ(trim_unicode_whitespace("x\xff"), "x\xff");
  EXPECT_EQ(trim_unicode_whitespace("   "), "");
  // Both sequences would work out to U+0020 if decoded loosely, so trimming must insist on the
  // shortest encoding.
  EXPECT_EQ(trim_unicode_whitespace("\xc0\xa0x\xe0\x80\xa0"), "\xc0\xa0x\xe0\x80\xa0");  // overlong spaces are not
  EXPECT_EQ(trim_leading_unicode_whitespace(" \u3000x "), "x ");
}

}  // namespace
}  // namespace miner::test
