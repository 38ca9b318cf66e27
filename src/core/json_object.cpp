/*
 * Appends JSON members straight to the caller's string. Member methods go through key(), which
 * writes the comma and the quoted name, and then add their value.
 */
#include "core/json_object.h"

#include <charconv>
#include <cmath>
#include <system_error>

#include "core/json_write.h"

namespace miner {

void append_json_number(std::string& out, double value, NonFinite non_finite) {
  if (!std::isfinite(value)) {
    if (non_finite == NonFinite::Null) {
      out += "null";
      return;
    }
    value = 0;
  }
  // The shortest form of a double takes at most 24 characters, as in -2.2250738585072014e-308, so
  // 32 are enough.
  char text[32];
  const auto [end, ec] = std::to_chars(text, text + sizeof text, value);
  out.append(text, ec == std::errc() ? end : text);
}

JsonObject::JsonObject(std::string& out, NonFinite non_finite) : out_(out), non_finite_(non_finite) { out_ += '{'; }

std::string& JsonObject::key(std::string_view name) {
  if (!first_) out_ += ',';
  first_ = false;
  append_json_string(out_, name);
  out_ += ':';
  return out_;
}

// key() runs before the new object's constructor adds its '{'. The nested object shares the string
// but starts with its own first_, so its first member gets no comma.
JsonObject JsonObject::object(std::string_view name) { return JsonObject(key(name), non_finite_); }

void JsonObject::u64(std::string_view name, std::uint64_t value) { append_u64(key(name), value); }

void JsonObject::number(std::string_view name, double value) { append_json_number(key(name), value, non_finite_); }

void JsonObject::text(std::string_view name, std::string_view value) { append_json_string(key(name), value); }

void JsonObject::boolean(std::string_view name, bool value) { key(name) += value ? "true" : "false"; }

void JsonObject::null(std::string_view name) { key(name) += "null"; }

void JsonObject::close() { out_ += '}'; }

}  // namespace miner
