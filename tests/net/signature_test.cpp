/*
 * Signs pool addresses and checks the results against an independent Ed25519 implementation (the
 * openssl tool), against each other for different spellings of one address, and against the empty
 * text for unusable ones. The address tests share kSigner, built from kSeed and kDomain. One test
 * bypasses it and calls ed25519_sign with a published vector.
 */
#include "net/signature.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string_view>

#include "core/hex.h"
#include "util/process.h"

namespace miner::test {
namespace {

// A bad constant is reported by EXPECT, which does not end the function, hence the second check
// before the copy; the result is then all zeros. ASSERT would not compile here, as it needs a
// function returning void.
std::array<std::uint8_t, 32> bytes32(std::string_view hex) {
  auto bytes = decode_hex(hex);
  std::array<std::uint8_t, 32> out{};
  EXPECT_TRUE(bytes.ok() && bytes->size() == 32) << hex;
  if (bytes.ok() && bytes->size() == 32) std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

constexpr std::string_view kDomainText = "CORVANE_POOL_SIG1";
// 17 is the length of kDomainText without a terminating zero. The loop reads as many characters as
// the array holds, so text and size must change together.
const std::array<std::uint8_t, 17> kDomain = [] {
  std::array<std::uint8_t, 17> d{};
  for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<std::uint8_t>(kDomainText[i]);
  return d;
}();
// The tests' own seed: not the development seed, which only the build's settings files and the
// executables that link them may hold.
const std::array<std::uint8_t, 32> kSeed = bytes32("a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf");
// Objects at namespace scope are initialised in order of definition within a file, so kSeed and
// kDomain must stay above this.
const PoolSigner kSigner{kSeed, kDomain};

constexpr std::string_view kAddress = "94ef9f6b76aa719aa039b22e673ce5f4f586d5b00907dd53c4fbe8db4f7f9ddd";

void write_file(const std::string& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string raw(std::span<const std::uint8_t> bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST(SignatureTest, OpenSslVerifiesItUnderTheSeedsPublicKey) {
  const std::string sig_hex = sign_pool_address(kAddress, kSigner);
  ASSERT_EQ(sig_hex.size(), 128u);
  EXPECT_EQ(sig_hex, encode_hex(*decode_hex(sig_hex)));  // lowercase

  // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
  char dir_template[] = "/tmp/net-signature-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  // PKCS#8 wrapping of a raw Ed25519 seed (RFC 8410); OpenSSL derives the public key itself.
  const auto prefix = decode_hex("302e020100300506032b657004220420");
  // 16 prefix bytes and 32 of seed make 48: the two-byte header 30 2e, then the 0x2e = 46 bytes it
  // announces.
  write_file(dir + "/key.der", raw(*prefix) + raw(kSeed));
  // The signed message is 17 domain bytes and the 32 decoded address bytes, 49 in all, not the
  // address's hex digits.
  write_file(dir + "/msg.bin", std::string(kDomainText) + raw(*decode_hex(kAddress)));
  write_file(dir + "/sig.bin", raw(*decode_hex(sig_hex)));
  write_file(dir + "/other.bin", std::string(kDomainText) + raw(*decode_hex(std::string(64, '0'))));

  SystemCommandRunner runner;
  auto pub =
      runner.run("openssl", {"pkey", "-inform", "DER", "-in", dir + "/key.der", "-pubout", "-out", dir + "/pub.pem"});
  ASSERT_TRUE(pub.ok() && pub->exit_code == 0) << (pub.ok() ? pub->err : pub.error().one_line());
  // Ed25519 hashes the message itself, so -rawin passes it whole instead of as a digest.
  auto verify = [&](const std::string& message_file) {
    return runner.run("openssl", {"pkeyutl", "-verify", "-pubin", "-inkey", dir + "/pub.pem", "-rawin", "-in",
                                  dir + "/" + message_file, "-sigfile", dir + "/sig.bin"});
  };
  auto good = verify("msg.bin");
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(good->exit_code, 0) << good->out << good->err;
  auto bad = verify("other.bin");
  ASSERT_TRUE(bad.ok());
  EXPECT_NE(bad->exit_code, 0);  // the check can fail
  std::system(("rm -rf " + dir).c_str());
}

TEST(SignatureTest, SurroundingWhiteSpaceAndLetterCaseDoNotMatter) {
  const std::string expected = sign_pool_address(kAddress, kSigner);
  std::string upper(kAddress);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(sign_pool_address(upper, kSigner), expected);
  EXPECT_EQ(sign_pool_address("  " + std::string(kAddress) + "\t\n", kSigner), expected);
  // In UTF-8 these spaces take three bytes and two, so trimming byte by byte with isspace would
  // not remove them.
  EXPECT_EQ(sign_pool_address("\u3000" + std::string(kAddress) + "\u00a0", kSigner), expected);
  EXPECT_EQ(sign_pool_address(kAddress, kSigner), expected);  // deterministic
  EXPECT_NE(sign_pool_address(std::string(64, '0'), kSigner), expected);
}

TEST(SignatureTest, UnusableAddressTextGivesTheEmptyText) {
  // The last two are 64 characters long, so a length check alone would let them through.
  const std::string cases[] = {
      "",
      std::string(kAddress) + "a3a0b7a1",          // 72 characters with checksum
      std::string(kAddress.substr(0, 63)),         // 63
      "x" + std::string(kAddress.substr(1)),       // not hex
      std::string(kAddress.substr(0, 62)) + " a",  // inner space
  };
  for (const std::string& text : cases) EXPECT_EQ(sign_pool_address(text, kSigner), "") << text;
}

TEST(SignatureTest, Rfc8032TestVector1) {
  const auto seed = bytes32("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  const auto sig = ed25519_sign(seed, {});
  EXPECT_EQ(encode_hex(sig),
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f059"
            "5bbe24655141438e7a100b");
}

}  // namespace
}  // namespace miner::test
