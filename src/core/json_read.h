// Schema-directed JSON reading over simdjson's On-Demand API, shared by the record readers.
// Internal to core: the public entry points are in work_document.h.
//
// Every value is either read by a typed reader, which validates it, or walked by skip(), which
// validates and discards it; byte arrays, the bulk of a batch, are scanned from the text directly.
#pragma once

#include <simdjson.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/byte_array_lift.h"
#include "core/types.h"
#include "core/wire_schema.h"
#include "util/error.h"

namespace miner::json {

namespace od = simdjson::ondemand;

// Deepest container nesting accepted, the document parser's default: skip() fails beyond it instead
// of recursing further. On-Demand parsers are allocated for one level more (root is depth 1).
inline constexpr std::size_t kMaxDepth = simdjson::DEFAULT_MAX_DEPTH;

// How a plain record or a struct variant may appear; its members are the wire names of `Field`.
template <typename Field>
struct RecordShape {
  std::string_view description;  // "struct InputReveal", "struct variant"
  std::uint32_t optional = 0;    // wire::bit(f): field f may be missing (it keeps its default)
  bool array_form = false;       // may also be an array of the field values in order
  std::size_t min_elements = 0;  // array form: leading elements that must be present
};

// How skip() takes an integer beyond 64 bits that a double holds (is_wide_integer): as text that is
// no JSON, the document parser's range, or as JSON the record refuses, as inside a batch, which a
// work document keeps as any JSON value.
enum class WideIntegers { not_json, refused };

// Reads values and keeps the first failure. Each reader returns false once a failure is recorded.
//
// Over a text whose byte arrays are lifted (byte_array_lift.h), bytes() and hash32() decode a
// lifted array as the array it was; anywhere else a lifted array is met (as another type, a key,
// a skipped value) or one that holds no such value fails the read as a syntax failure with
// met_lifted(): that text is then to be read again with its arrays in place, for the exact outcome.
class Reader {
 public:
  // `text` is the whole document being read, followed by simdjson's padding; `lifted`, when
  // given, its lifted arrays.
  explicit Reader(std::string_view text, WideIntegers wide = WideIntegers::not_json,
                  const LiftedArrays* lifted = nullptr)
      : begin_(text.data()), end_(text.data() + text.size()), wide_(wide), lifted_(lifted) {}

  bool failed() const { return failed_; }
  // The text itself is not valid JSON (as opposed to valid JSON of the wrong shape).
  bool syntax_failed() const { return syntax_; }
  // The read failed on a lifted array it could not take as one.
  bool met_lifted() const { return met_lifted_; }
  // The failure; a syntax failure whose place is known ends with " at line L column C".
  Error take_error() &&;

  // The value is JSON, but not what the record needs.
  bool fail(std::string message);
  // The text is not JSON; `where` points into the text when the place is known.
  bool fail_syntax(simdjson::error_code code);
  bool fail_syntax(std::string message, const char* where = nullptr);
  // Sets the place of a syntax failure that has none yet.
  void locate(const char* where);
  // Takes over another reader's failure (over the same text).
  bool fail_as(Reader&& other);

  bool u64(od::value v, std::uint64_t& out);
  bool hash32(od::value v, Hash32& out);
  bool optional_hash32(od::value v, std::optional<Hash32>& out);  // `null` is absent
  bool bytes(od::value v, ByteString& out);
  bool string(od::value v, std::string& out);
  // Validates any value and discards it.
  bool skip(od::value v);

  // A JSON array; element(od::value) is called for each element in order.
  template <typename F>
  bool list(od::value v, F&& element);
  // An object (or, when the shape allows it, the array form); field(Field, od::value) is called
  // for each known member in document order, never with Field::count. Unknown members are
  // skipped; a duplicate or a missing required member fails naming it.
  template <typename Field, typename F>
  bool record(od::value v, const RecordShape<Field>& shape, F&& field);
  // An externally tagged enumeration: an object with exactly one member named after the variant;
  // content(Variant, od::value) reads the variant's content, never with Variant::count.
  template <typename Variant, typename F>
  bool variant(od::value v, std::string_view enum_name, F&& content);

  // "invalid type: <what v is>, expected <expected>".
  bool invalid_type(od::value v, std::string_view expected);
  // "invalid length n, expected <description>".
  bool invalid_length(std::size_t n, std::string_view description);

 private:
  // v's type; a lifted array fails the read (see above).
  bool type_of(od::value v, od::json_type& type);
  // A member's unescaped key; a lifted array in its place fails the read.
  template <typename Member>
  bool key_of(Member& member, std::string_view& key);
  // When `token` (a value's raw text) is a lifted array, how many values it holds if it holds
  // values at all; otherwise 0.
  std::size_t lifted_values(std::string_view token) const;
  bool refuse_lifted();
  // The `values` values of the lifted array `token` through `out`; fails the read (refuse_lifted)
  // when it holds anything else.
  bool read_lifted(std::string_view token, std::uint8_t* out, std::size_t values);
  bool slow_byte_list(od::value v, ByteString& out, std::string_view expected_element);
  bool slow_hash32(od::value v, Hash32& out);
  bool number_failure(od::value v, std::string_view expected);
  // What a value is, for messages ("map", "integer `-1`"); empty after a syntax failure.
  std::string describe(od::value v);
  std::string invalid_literal(od::value v);  // records the syntax failure; returns ""

  const char* begin_;
  const char* end_;  // end of the document text (padding follows)
  WideIntegers wide_;
  const LiftedArrays* lifted_;
  bool failed_ = false;
  bool met_lifted_ = false;
  bool syntax_ = false;
  std::string message_;
  const char* where_ = nullptr;
};

// Index of `key` in `names`, or -1.
int find_name(std::span<const std::string_view> names, std::string_view key);
// `text` for a message: at most 64 bytes of whole UTF-8 characters, then "..." when cut,
// with its control characters escaped as printable() does.
std::string shown(std::string_view text);
std::string unknown_variant_message(std::string_view key, std::span<const std::string_view> names);

template <typename Member>
bool Reader::key_of(Member& member, std::string_view& key) {
  if (lifted_ != nullptr) {
    od::raw_json_string raw;
    if (auto e = member.key().get(raw)) return fail_syntax(e);
    const char* const quote = raw.raw() - 1;
    if (lifted_values(std::string_view(quote, 2)) != 0) return refuse_lifted();
  }
  if (auto e = member.unescaped_key().get(key)) return fail_syntax(e);
  return true;
}

template <typename F>
bool Reader::list(od::value v, F&& element) {
  od::json_type type;
  if (!type_of(v, type)) return false;
  if (type != od::json_type::array) return invalid_type(v, "a sequence");
  od::array array;
  if (auto e = v.get_array().get(array)) return fail_syntax(e);
  for (auto item : array) {
    od::value value;
    if (auto e = std::move(item).get(value)) return fail_syntax(e);
    if (!element(value)) return false;
  }
  return true;
}

template <typename Field, typename F>
bool Reader::record(od::value v, const RecordShape<Field>& shape, F&& field) {
  constexpr std::span<const std::string_view> fields = wire::names(Field{});
  od::json_type type;
  if (!type_of(v, type)) return false;
  if (type == od::json_type::object) {
    od::object object;
    if (auto e = v.get_object().get(object)) return fail_syntax(e);
    std::uint32_t seen = 0;
    for (auto member : object) {
      std::string_view key;
      if (!key_of(member, key)) return false;
      od::value value;
      if (auto e = member.value().get(value)) return fail_syntax(e);
      const int index = find_name(fields, key);
      if (index < 0) {
        if (!skip(value)) return false;
        continue;
      }
      const std::uint32_t bit = wire::bit(static_cast<Field>(index));
      if (seen & bit) return fail("duplicate field `" + std::string(key) + "`");
      seen |= bit;
      if (!field(static_cast<Field>(index), value)) return false;
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      const std::uint32_t bit = wire::bit(static_cast<Field>(i));
      if (!(seen & bit) && !(shape.optional & bit)) return fail("missing field `" + std::string(fields[i]) + "`");
    }
    return true;
  }
  if (type == od::json_type::array && shape.array_form) {
    od::array array;
    if (auto e = v.get_array().get(array)) return fail_syntax(e);
    std::size_t count = 0;
    for (auto item : array) {
      od::value value;
      if (auto e = std::move(item).get(value)) return fail_syntax(e);
      const bool ok = count < fields.size() ? field(static_cast<Field>(count), value) : skip(value);
      if (!ok) return false;
      ++count;
    }
    if (count < shape.min_elements || count > fields.size()) {
      return invalid_length(count,
                            std::string(shape.description) + " with " + std::to_string(fields.size()) + " elements");
    }
    return true;
  }
  return invalid_type(v, shape.description);
}

template <typename Variant, typename F>
bool Reader::variant(od::value v, std::string_view enum_name, F&& content) {
  constexpr std::span<const std::string_view> names = wire::names(Variant{});
  od::json_type type;
  if (!type_of(v, type)) return false;
  if (type != od::json_type::object) return invalid_type(v, enum_name);
  od::object object;
  if (auto e = v.get_object().get(object)) return fail_syntax(e);
  std::size_t count = 0;
  for (auto member : object) {
    std::string_view key;
    if (!key_of(member, key)) return false;
    od::value value;
    if (auto e = member.value().get(value)) return fail_syntax(e);
    if (count == 0) {
      const int index = find_name(names, key);
      if (index < 0) return fail(unknown_variant_message(key, names));
      if (!content(static_cast<Variant>(index), value)) return false;
    } else if (!skip(value)) {
      return false;
    }
    ++count;
  }
  if (count != 1) return invalid_length(count, std::string(enum_name) + " as an object with exactly one member");
  return true;
}

}  // namespace miner::json
