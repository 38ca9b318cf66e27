/*
 * Converts hex text to bytes and back, with two parsers for 32-byte values built on the decoder.
 * decode_hex checks the length first and then reads digit pairs through nibble, stopping at the
 * first bad character and giving its byte offset. parse_hex32_field and parse_address wrap that
 * error in their own wording. No state is shared between calls.
 */
#include "core/hex.h"

#include <algorithm>

#include "core/blake3_digest.h"
#include "util/printable.h"

namespace miner {
namespace {

int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The offending character as text: one UTF-8 character where the text is valid UTF-8
// there, otherwise the single byte.
std::string character_at(std::string_view text, std::size_t pos) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  std::size_t len = 1;
  if (lead >= 0xC0 && lead < 0xE0)
    len = 2;
  else if (lead >= 0xE0 && lead < 0xF0)
    len = 3;
  else if (lead >= 0xF0 && lead < 0xF8)
    len = 4;
  // A lead byte that promises more bytes than the text has left counts as a single byte. In the
  // loop below, a byte that is no continuation byte sets len to 1, which also ends the loop.
  if (pos + len > text.size()) len = 1;
  for (std::size_t i = 1; i < len; ++i)
    if ((static_cast<unsigned char>(text[pos + i]) & 0xC0) != 0x80) len = 1;
  return printable(text.substr(pos, len));
}

}  // namespace

Result<ByteString> decode_hex(std::string_view text) {
  if (text.size() % 2 != 0) return Error("Odd number of digits");
  ByteString bytes;
  bytes.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = nibble(text[i]);
    if (hi < 0) return Error("Invalid character '" + character_at(text, i) + "' at position " + std::to_string(i));
    const int lo = nibble(text[i + 1]);
    if (lo < 0)
      return Error("Invalid character '" + character_at(text, i + 1) + "' at position " + std::to_string(i + 1));
    bytes.push_back(static_cast<std::uint8_t>((hi << 4) | lo));
  }
  return bytes;
}

std::string encode_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.resize(bytes.size() * 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    text[2 * i] = kDigits[bytes[i] >> 4];
    text[2 * i + 1] = kDigits[bytes[i] & 0x0F];
  }
  return text;
}

Result<Hash32> parse_hex32_field(std::string_view text, std::string_view field) {
  auto bytes = decode_hex(text);
  if (!bytes) return bytes.error().context("invalid " + std::string(field) + " hex");
  if (bytes->size() != 32) return Error(std::string(field) + " must be 32 bytes, got " + std::to_string(bytes->size()));
  Hash32 out;
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

Result<Address> parse_address(std::string_view text) {
  if (text.size() != 64 && text.size() != 72)
    return Error("Invalid address length: expected 64 or 72 characters, got " + std::to_string(text.size()));
  auto bytes = decode_hex(text);
  if (!bytes) return Error("Invalid hex: " + bytes.error().message());
  Address address;
  // The length test above leaves 32 or 36 decoded bytes, so 32 can be copied without another
  // check.
  std::copy_n(bytes->begin(), 32, address.begin());
  // 72 characters decode to 36 bytes, the last 4 being the checksum. It is computed over the
  // decoded bytes, so the case of the digits does not affect it.
  if (bytes->size() == 36) {
    const Hash32 digest = blake3_of(address);
    if (!std::equal(bytes->begin() + 32, bytes->end(), digest.begin()))
      return Error("Checksum mismatch! The address contains a typo.");
  }
  return address;
}

}  // namespace miner
