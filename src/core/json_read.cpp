/*
 * Reads typed values out of a simdjson On-Demand document and words the errors for input that does
 * not fit. The readers first try a quick path on the raw token text; when that does not take the
 * value, a slower path reads it again and finds the exact message. Failures are stored in the
 * Reader and signalled by returning false, so the first one recorded is the one take_error()
 * reports. Byte arrays may also appear as "lifted" strings, known by their address in a table, and
 * these are accepted only by the byte and hash readers.
 */
#include "core/json_read.h"

#include <algorithm>
#include <cstring>

#include "core/byte_array_scan.h"
#include "core/wide_integer.h"
#include "util/printable.h"

namespace miner::json {
namespace {

bool is_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// A raw token can carry the white space that follows it, which would make the number checks fail.
// Only the end needs trimming, since a token starts at its first character.
std::string_view trim_token(std::string_view token) {
  while (!token.empty() && is_space(token.back())) token.remove_suffix(1);
  return token;
}

// The token's text, from its first character to the next structural character.
bool raw_token(od::value& v, std::string_view& out) {
  out = trim_token(v.raw_json_token());
  return !out.empty();
}

// Plain decimal: "0" or a non-zero digit followed by digits, at most 2^64 - 1.
bool parse_plain_u64(std::string_view text, std::uint64_t& out) {
  // 2^64 - 1 has 20 digits, so longer text cannot fit.
  if (text.empty() || text.size() > 20) return false;
  if (text[0] == '0') {
    out = 0;
    return text.size() == 1;
  }
  std::uint64_t value = 0;
  for (char c : text) {
    // Characters below '0' wrap round to large unsigned values, so the single test against 9
    // rejects them as well.
    const unsigned digit = static_cast<unsigned>(static_cast<unsigned char>(c)) - '0';
    if (digit > 9) return false;
    // Tested before multiplying, so that nothing overflows. With value 1844674407370955161, a next
    // digit 5 passes and gives 2^64 - 1, while 6 lowers the limit to 1844674407370955160 and
    // fails.
    if (value > (UINT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
  }
  out = value;
  return true;
}

enum class NumberKind { invalid, integer, fraction };

// JSON number grammar: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
NumberKind classify_number(std::string_view t) {
  std::size_t i = 0;
  auto digits = [&] {
    const std::size_t start = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    return i - start;
  };
  if (i < t.size() && t[i] == '-') ++i;
  // After a leading 0 no more digits are taken, so "01" stops at index 1 and is refused by the
  // end-of-text test.
  if (i < t.size() && t[i] == '0') {
    ++i;
  } else if (digits() == 0) {
    return NumberKind::invalid;
  }
  bool fraction = false;
  if (i < t.size() && t[i] == '.') {
    ++i;
    if (digits() == 0) return NumberKind::invalid;
    fraction = true;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (digits() == 0) return NumberKind::invalid;
    // An exponent alone makes the number a fraction, so 1e2 is not an integer here although its
    // value is whole.
    fraction = true;
  }
  if (i != t.size()) return NumberKind::invalid;
  return fraction ? NumberKind::fraction : NumberKind::integer;
}

}  // namespace

std::string shown(std::string_view text) {
  constexpr std::size_t kShown = 64;
  if (text.size() <= kShown) return printable(text);
  // Steps back from byte 64 while it is a continuation byte. A three-byte character starting at
  // byte 63 is thus left out whole, and 63 bytes are shown.
  std::size_t cut = kShown;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;  // whole characters
  return printable(text.substr(0, cut)) + "...";
}

namespace {

std::string quoted_list(std::span<const std::string_view> names) {
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i != 0) text += ", ";
    text += '`';
    text += names[i];
    text += '`';
  }
  return text;
}

}  // namespace

int find_name(std::span<const std::string_view> names, std::string_view key) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == key) return static_cast<int>(i);
  }
  return -1;
}

std::string unknown_variant_message(std::string_view key, std::span<const std::string_view> names) {
  std::string text = "unknown variant `" + shown(key) + "`, expected ";
  if (names.size() == 1) return text + quoted_list(names);
  return text + "one of " + quoted_list(names);
}

// Keeps only the first failure, so code unwinding after an error may call it again without losing
// the original message. It returns false so that callers can return its result directly.
bool Reader::fail(std::string message) {
  if (!failed_) {
    failed_ = true;
    message_ = std::move(message);
  }
  return false;
}

bool Reader::fail_syntax(simdjson::error_code code) {
  return fail_syntax(std::string("invalid JSON: ") + simdjson::error_message(code));
}

// Sets syntax_, which is what lets take_error() add a line and column; failures recorded by fail()
// have no position.
bool Reader::fail_syntax(std::string message, const char* where) {
  if (!failed_) {
    failed_ = true;
    syntax_ = true;
    message_ = std::move(message);
    locate(where);
  }
  return false;
}

// The first known position wins, and pointers outside the document text are ignored. A syntax
// error recorded without a position can still be given one by a later call.
void Reader::locate(const char* where) {
  if (syntax_ && where_ == nullptr && where != nullptr && where >= begin_ && where <= end_) where_ = where;
}

// Takes over the whole failure of another Reader, including its position and met_lifted_, unless
// this one has already failed.
bool Reader::fail_as(Reader&& other) {
  if (!failed_ && other.failed_) {
    failed_ = true;
    syntax_ = other.syntax_;
    met_lifted_ = other.met_lifted_;
    message_ = std::move(other.message_);
    where_ = other.where_;
  }
  return false;
}

Error Reader::take_error() && {
  if (!syntax_ || where_ == nullptr) return Error(std::move(message_));
  std::size_t line = 1;
  const char* line_start = begin_;
  for (const char* p = begin_; p < where_; ++p) {
    if (*p == '\n') {
      ++line;
      line_start = p + 1;
    }
  }
  return Error(message_ + " at line " + std::to_string(line) + " column " + std::to_string(where_ - line_start + 1));
}

// Returns the number of values in a lifted array, or 0 for any other token. The tests on the first
// characters spare most strings the table lookup, which goes by the address of the opening quote.
std::size_t Reader::lifted_values(std::string_view token) const {
  if (lifted_ == nullptr || token.size() < 2 || token[0] != '"') return 0;
  const char first = token[1];  // a lifted array's text starts with a digit or a comma
  if (first != ',' && (first < '0' || first > '9')) return 0;
  return lifted_->at(token.data());
}

bool Reader::refuse_lifted() {
  // Must come before fail_syntax(), which sets failed_. The flag is set only when the lifted array
  // is the first failure.
  if (!failed_) met_lifted_ = true;
  return fail_syntax("invalid JSON: a lifted byte array read as another value");
}

bool Reader::type_of(od::value v, od::json_type& type) {
  if (auto e = v.type().get(type)) return fail_syntax(e);
  // Lifted arrays look like strings to simdjson. Refusing them here keeps readers that ask for the
  // type first from passing their text off as a string.
  if (type == od::json_type::string && lifted_values(v.raw_json_token()) != 0) return refuse_lifted();
  return true;
}

bool Reader::read_lifted(std::string_view token, std::uint8_t* out, std::size_t values) {
  // The token view ends at the next structural character; the padded text continues past it.
  const std::string_view rest(token.data(), static_cast<std::size_t>(end_ - token.data()));
  // The search starts at 1 to pass the opening quote, and the closing quote takes the place of
  // ']'. The count must equal the recorded one, which is also the room available through out.
  if (scan_byte_array(rest, rest.find('"', 1), out, values) == static_cast<std::ptrdiff_t>(values)) return true;
  return refuse_lifted();
}

bool Reader::invalid_type(od::value v, std::string_view expected) {
  const std::string what = describe(v);
  // describe() may itself find the value malformed; that syntax error then stands instead of a
  // type error.
  if (failed()) return false;
  return fail("invalid type: " + what + ", expected " + std::string(expected));
}

bool Reader::invalid_length(std::size_t n, std::string_view description) {
  return fail("invalid length " + std::to_string(n) + ", expected " + std::string(description));
}

// Records the failure and returns an empty string, so that describe() can return the result as its
// own.
std::string Reader::invalid_literal(od::value v) {
  const std::string_view token = trim_token(v.raw_json_token());
  fail_syntax("invalid JSON: invalid literal `" + shown(token) + "`", token.data());
  return {};
}

// Names a value for an error message and checks it on the way: strings are decoded, numbers are
// held to the JSON grammar and literals are read in full. An empty result means a failure has been
// recorded.
std::string Reader::describe(od::value v) {
  od::json_type type;
  if (!type_of(v, type)) return {};
  switch (type) {
    case od::json_type::object:
      return "map";
    case od::json_type::array:
      return "sequence";
    case od::json_type::string: {
      std::string_view text;
      if (auto e = v.get_string().get(text)) {
        fail_syntax(e);
        return {};
      }
      return "string \"" + shown(text) + "\"";
    }
    case od::json_type::number: {
      std::string_view token;
      if (!raw_token(v, token)) {
        fail_syntax("invalid JSON: bad number");
        return {};
      }
      switch (classify_number(token)) {
        case NumberKind::integer:
          return "integer `" + shown(token) + "`";
        case NumberKind::fraction:
          return "floating point `" + shown(token) + "`";
        case NumberKind::invalid:
          break;
      }
      fail_syntax("invalid JSON: invalid number `" + shown(token) + "`", token.data());
      return {};
    }
    case od::json_type::boolean: {
      bool b;
      // The type is judged from the first character only, so a misspelt literal such as trux gets
      // this far and is caught by reading it.
      if (v.get_bool().get(b)) return invalid_literal(v);
      return b ? "boolean `true`" : "boolean `false`";
    }
    case od::json_type::null: {
      bool is_null = false;
      if (v.is_null().get(is_null) || !is_null) return invalid_literal(v);
      return "null";
    }
  }
  fail_syntax("invalid JSON: unknown value");
  return {};
}

// Finds out why a number was not accepted. For a u64, -1 is an invalid value, 1.5 an invalid type
// and 01 a syntax error.
bool Reader::number_failure(od::value v, std::string_view expected) {
  od::json_type type;
  if (!type_of(v, type)) return false;
  if (type != od::json_type::number) return invalid_type(v, expected);
  std::string_view token;
  if (!raw_token(v, token)) return fail_syntax("invalid JSON: bad number");
  switch (classify_number(token)) {
    case NumberKind::integer:
      return fail("invalid value: integer `" + shown(token) + "`, expected " + std::string(expected));
    case NumberKind::fraction:
      return fail("invalid type: floating point `" + shown(token) + "`, expected " + std::string(expected));
    case NumberKind::invalid:
      break;
  }
  return fail_syntax("invalid JSON: invalid number `" + shown(token) + "`", token.data());
}

bool Reader::u64(od::value v, std::uint64_t& out) {
  std::string_view token;
  // No type check is needed first: a quoted "5" starts with a quote, fails the digit test and is
  // sorted out by number_failure().
  if (raw_token(v, token) && parse_plain_u64(token, out)) return true;
  return number_failure(v, "u64");
}

bool Reader::string(od::value v, std::string& out) {
  od::json_type type;
  if (!type_of(v, type)) return false;
  if (type != od::json_type::string) return invalid_type(v, "a string");
  std::string_view text;
  if (auto e = v.get_string().get(text)) return fail_syntax(e);
  // Copied because the view points into simdjson's own string buffer.
  out.assign(text);
  return true;
}

bool Reader::bytes(od::value v, ByteString& out) {
  const std::string_view token = v.raw_json_token();
  if (const std::size_t values = lifted_values(token)) {
    out.resize(values);
    return read_lifted(token, out.data(), values);
  }
  if (!token.empty() && token[0] == '[') {
    // The token view ends at the next structural character; the padded text continues past it.
    const std::string_view rest(token.data(), static_cast<std::size_t>(end_ - token.data()));
    const std::size_t close = rest.find(']');
    if (close != std::string_view::npos) {
      // Enough for the shortest values: "[1,2,3]" has its ']' at offset 6, which gives room for 4.
      // The surplus is cut off once the count is known.
      out.resize(close / 2 + 1);
      const std::ptrdiff_t n = scan_byte_array(rest, close, out.data());
      if (n >= 0) {
        out.resize(static_cast<std::size_t>(n));
        return true;
      }
    }
  }
  // Reached when the scan does not take the text. The element-wise read clears the enlarged
  // buffer, then either succeeds or names the element at fault.
  return slow_byte_list(v, out, "u8");
}

bool Reader::hash32(od::value v, Hash32& out) {
  const std::string_view token = v.raw_json_token();
  if (const std::size_t values = lifted_values(token)) {
    // Checked before reading, because read_lifted() writes that many bytes and out holds only 32.
    if (values != out.size()) return refuse_lifted();
    return read_lifted(token, out.data(), values);
  }
  if (!token.empty() && token[0] == '[') {
    const std::string_view rest(token.data(), static_cast<std::size_t>(end_ - token.data()));
    const std::size_t close = rest.find(']');
    if (close != std::string_view::npos) {
      // The scan needs room for however many values the text may hold, not just 32. The stack
      // buffer serves while ']' is at offset 127 or less; offset 128 needs 65 places and uses the
      // heap.
      std::uint8_t small[64];
      ByteString large(close / 2 + 1 > sizeof small ? close / 2 + 1 : 0);
      std::uint8_t* scratch = large.empty() ? small : large.data();
      // Going through scratch leaves out untouched when the count is not 32; slow_hash32() then
      // reports the actual length.
      if (scan_byte_array(rest, close, scratch) == 32) {
        std::copy(scratch, scratch + 32, out.begin());
        return true;
      }
    }
  }
  return slow_hash32(v, out);
}

bool Reader::optional_hash32(od::value v, std::optional<Hash32>& out) {
  bool is_null = false;  // false for a lifted array, which hash32() takes
  if (auto e = v.is_null().get(is_null)) return fail_syntax(e);
  if (is_null) {
    out.reset();
    return true;
  }
  // The optional is filled before the read, so it holds a value even if hash32() fails; go by the
  // return value.
  return hash32(v, out.emplace());
}

bool Reader::slow_byte_list(od::value v, ByteString& out, std::string_view expected_element) {
  out.clear();
  return list(v, [&](od::value item) {
    std::uint64_t value;
    std::string_view token;
    if (raw_token(item, token) && parse_plain_u64(token, value) && value <= 255) {
      out.push_back(static_cast<std::uint8_t>(value));
      return true;
    }
    // A plain integer that gets here is above 255, such as 256, and fits u64, so it is reported as
    // an invalid value for the element type. Everything else goes to number_failure().
    if (raw_token(item, token) && parse_plain_u64(token, value)) {
      return fail("invalid value: integer `" + shown(token) + "`, expected " + std::string(expected_element));
    }
    return number_failure(item, expected_element);
  });
}

bool Reader::slow_hash32(od::value v, Hash32& out) {
  od::json_type type;
  if (!type_of(v, type)) return false;
  // Tested here so that the message speaks of an array of length 32.
  if (type != od::json_type::array) return invalid_type(v, "an array of length 32");
  ByteString bytes;
  if (!slow_byte_list(v, bytes, "u8")) return false;
  if (bytes.size() != out.size()) return invalid_length(bytes.size(), "an array of length 32");
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return true;
}

// Walks a value nobody wants, so that malformed text inside it still fails the document. A lifted
// array is refused here too, by type_of().
bool Reader::skip(od::value v) {
  od::json_type type;
  if (!type_of(v, type)) return false;
  // Checked before the container is opened, which bounds the recursion. Scalars are exempt, as
  // they go no deeper.
  if ((type == od::json_type::object || type == od::json_type::array) &&
      v.current_depth() > static_cast<int>(kMaxDepth)) {
    return fail_syntax("invalid JSON: nested too deeply", v.raw_json_token().data());
  }
  switch (type) {
    case od::json_type::object: {
      od::object object;
      if (auto e = v.get_object().get(object)) return fail_syntax(e);
      for (auto member : object) {
        std::string_view key;
        if (!key_of(member, key)) return false;
        od::value value;
        if (auto e = member.value().get(value)) return fail_syntax(e);
        if (!skip(value)) return false;
      }
      return true;
    }
    case od::json_type::array: {
      od::array array;
      if (auto e = v.get_array().get(array)) return fail_syntax(e);
      for (auto item : array) {
        od::value value;
        if (auto e = std::move(item).get(value)) return fail_syntax(e);
        if (!skip(value)) return false;
      }
      return true;
    }
    case od::json_type::number: {
      std::string_view token;
      if (!raw_token(v, token) || classify_number(token) == NumberKind::invalid) {
        return fail_syntax("invalid JSON: invalid number `" + shown(token) + "`", token.data());
      }
      // Same range as the document parser: integers beyond 64 bits and infinite doubles fail.
      od::number number;
      if (auto e = v.get_number().get(number)) {
        // Both branches fail. An integer beyond 64 bits becomes a value error without a position
        // when wide integers are refused; otherwise simdjson's error is recorded as a syntax
        // error.
        if (wide_ == WideIntegers::refused && is_wide_integer(token))
          return fail("invalid value: integer `" + shown(token) + "`, expected a 64-bit integer");
        return fail_syntax(e);
      }
      return true;
    }
    default:
      // The returned text is dropped; only a failure recorded on the way matters.
      describe(v);  // validates the string or atom
      return !failed();
  }
}

}  // namespace miner::json
