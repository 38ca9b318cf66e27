// The hex codec and its two parsers: hex text from work documents and payout addresses.
#include <algorithm>
#include <string>

#include "core/hex.h"
#include "fuzz_check.h"

namespace {

// Folds ASCII A-Z only, whatever the locale, so input in either case can be compared with the
// encoder's lowercase output.
std::string lowercase(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; });
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace miner;
  const std::string_view text = test::as_text(data, size);

  const Result<ByteString> bytes = decode_hex(text);
  if (bytes.ok()) {
    // Two digits make one byte, so odd-length text can never pass: 5 characters would need 2.5
    // bytes.
    FUZZ_CHECK(bytes->size() * 2 == text.size());
    FUZZ_CHECK(encode_hex(*bytes) == lowercase(text));
  } else {
    FUZZ_CHECK(!bytes.error().one_line().empty());
  }

  const Result<Hash32> field = parse_hex32_field(text, "target");
  // Checked in both directions: 64 hex digits must parse, while 62 decode to 31 bytes and must be
  // refused.
  FUZZ_CHECK(field.ok() == (bytes.ok() && bytes->size() == 32));
  if (field.ok()) FUZZ_CHECK(encode_hex(*field) == lowercase(text));

  const Result<Address> address = parse_address(text);
  if (address.ok()) {
    FUZZ_CHECK(text.size() == 64 || text.size() == 72);
    // In the 72-character form the last 8 characters are not part of the decoded address, so only
    // the first 64 are compared.
    FUZZ_CHECK(encode_hex(*address) == lowercase(text.substr(0, 64)));
    FUZZ_CHECK(parse_address(encode_hex(*address)).ok());
  } else {
    FUZZ_CHECK(!(bytes.ok() && bytes->size() == 32));  // any 64 hex digits are an address
  }
  return 0;
}
