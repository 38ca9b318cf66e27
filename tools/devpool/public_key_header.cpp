// Build step of corvane-devpool: derives the pool's Ed25519 public key from the signing seed and
// writes the header that gives devpool that key and the signature domain, so that devpool itself
// never holds the seed. Reads the seed from a file (never from the command line, which other
// users can see).
//
//   public_key_header SEED_FILE DOMAIN_HEX OUTPUT_HEADER
#include <sodium.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string c_bytes(const unsigned char* bytes, std::size_t n) {
  std::string text;
  for (std::size_t i = 0; i < n; ++i) {
    char item[8];
    std::snprintf(item, sizeof item, "%s0x%02x", i == 0 ? "" : ",", bytes[i]);
    text += item;
  }
  return text;
}

// The bytes of `hex` (surrounding white space allowed), or nothing when it is not exactly `n` bytes.
bool decode(const std::string& hex, unsigned char* out, std::size_t n) {
  std::size_t length = 0;
  const char* end = nullptr;
  if (sodium_hex2bin(out, n, hex.c_str(), hex.size(), " \t\r\n", &length, &end) != 0) return false;
  return length == n &&
         hex.find_first_not_of(" \t\r\n", static_cast<std::size_t>(end - hex.c_str())) == std::string::npos;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: public_key_header SEED_FILE DOMAIN_HEX OUTPUT_HEADER\n");
    return 2;
  }
  if (sodium_init() < 0) {
    std::fprintf(stderr, "public_key_header: libsodium could not be initialised\n");
    return 1;
  }
  std::ifstream in(argv[1]);
  if (!in) {
    std::fprintf(stderr, "public_key_header: cannot read %s\n", argv[1]);
    return 1;
  }
  const std::string seed_hex((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::array<unsigned char, crypto_sign_SEEDBYTES> seed{};
  std::array<unsigned char, 17> domain{};
  if (!decode(seed_hex, seed.data(), seed.size()) || !decode(argv[2], domain.data(), domain.size())) {
    std::fprintf(stderr, "public_key_header: the seed must be 32 bytes and the domain 17, in hex\n");
    return 1;
  }
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> public_key{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret{};
  const int rc = crypto_sign_seed_keypair(public_key.data(), secret.data(), seed.data());
  sodium_memzero(secret.data(), secret.size());
  sodium_memzero(seed.data(), seed.size());
  if (rc != 0) {
    std::fprintf(stderr, "public_key_header: cannot derive the public key\n");
    return 1;
  }

  std::ostringstream header;
  header << "// Generated at build time by public_key_header from the signing seed. Do not edit.\n"
         << "#pragma once\n\n#include <array>\n#include <cstdint>\n\nnamespace miner::build {\n\n"
         << "inline constexpr std::array<std::uint8_t, 32> kPoolPublicKey = {"
         << c_bytes(public_key.data(), public_key.size()) << "};\n"
         << "inline constexpr std::array<std::uint8_t, 17> kPoolSigDomain = {" << c_bytes(domain.data(), domain.size())
         << "};\n\n}  // namespace miner::build\n";
  std::ofstream out(argv[3], std::ios::trunc);
  out << header.str();
  out.close();
  if (!out) {
    std::fprintf(stderr, "public_key_header: cannot write %s\n", argv[3]);
    return 1;
  }
  return 0;
}
