// The work document a node or pool answers with, and the readers for it and its batch.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/batch.h"
#include "util/error.h"

namespace miner {

// A work document's "batch" member: any JSON value, to be read as a Batch by read_batch.
// The text reader decodes it in the same pass as the rest of the document, so a multi-megabyte
// template is parsed once; a value that is no valid batch is kept as the batch reader's failure.
// Copies share the decoded value.
class BatchValue {
 public:
  BatchValue();  // the JSON value `null`
  explicit BatchValue(Result<Batch> decoded);

  // A valid batch that was checked and not kept (read_work_response_at).
  static BatchValue checked_only();

  const Result<Batch>& decoded() const { return *decoded_; }
  // Valid, but not kept: decoded() then fails saying so.
  bool is_checked_only() const { return checked_only_; }
  // The decoded value, moved out when no other copy shares it.
  Result<Batch> take() &&;

  // Same batch, or failures with the same text.
  friend bool operator==(const BatchValue& a, const BatchValue& b);

 private:
  std::shared_ptr<Result<Batch>> decoded_;  // never null
  bool checked_only_ = false;
};

struct WorkResponse {
  std::uint64_t height = 0;
  std::string target;                       // hex text, not yet checked (parse_hex32_field)
  std::optional<std::string> share_target;  // absent and `null` are the same
  BatchValue batch;
  bool operator==(const WorkResponse&) const = default;
};

// Reads a whole response body: one JSON document (object, or the 4-element array form) and
// nothing after it but white space. Fails on malformed JSON anywhere in the body and on bad
// `height`, `target` or `share_target` members; a bad batch only fails read_batch.
Result<WorkResponse> read_work_response(std::string_view body);
// The same, reading `body` in place and releasing it before returning: the body is the parser's
// text (no copy of it is made when its capacity already holds simdjson's 64 bytes of padding past
// its end), and its byte arrays are decoded from the text rather than through the parser's index.
Result<WorkResponse> read_work_response(std::string&& body);
// The same for a poll that mines at `height`: when the document gives that height before its
// batch, the batch is checked exactly as it would be read, each transaction read and dropped, and
// a valid one is not kept (BatchValue::checked_only), so that no second decoded batch is held.
Result<WorkResponse> read_work_response_at(std::string&& body, std::uint64_t height);

// The work document's batch, or the failure reading it. Nothing half-read is ever returned.
Result<Batch> read_batch(const WorkResponse& work);
Result<Batch> read_batch(WorkResponse&& work);  // moves the batch out when not shared

// A batch document on its own (object or 8-element array form), nothing after it but white space.
Result<Batch> read_batch_text(std::string_view batch_json);

}  // namespace miner
