// One JSON object's members written straight to a string, with the separating commas: the
// writer of every compact JSON object the program sends (stats documents, status reports,
// request bodies).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace miner {

// What a number that is not finite (an infinity or NaN) becomes: JSON has no spelling for one.
enum class NonFinite {
  Null,  // null, so that a reader sees there is no figure
  Zero,  // 0, for a reader that takes only numbers
};

// The shortest decimal text that reads back as `value`; a non-finite value as `non_finite` says.
void append_json_number(std::string& out, double value, NonFinite non_finite);

// Writes '{' on construction and '}' on close(); members in the order of the calls. Writes to
// `out` as it goes, so nothing else may be appended to `out` between its calls but a value
// after key().
class JsonObject {
 public:
  explicit JsonObject(std::string& out, NonFinite non_finite = NonFinite::Null);

  // `"name":` with the comma before it; the caller appends the value (an array, a nested document).
  std::string& key(std::string_view name);
  // A nested object under `name`, with this object's number policy; close it before the next member.
  JsonObject object(std::string_view name);

  void u64(std::string_view name, std::uint64_t value);
  void number(std::string_view name, double value);
  void text(std::string_view name, std::string_view value);
  void boolean(std::string_view name, bool value);
  void null(std::string_view name);
  void close();

 private:
  std::string& out_;
  NonFinite non_finite_;
  bool first_ = true;
};

}  // namespace miner
