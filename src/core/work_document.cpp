#include "core/work_document.h"

#include <type_traits>

#include "core/byte_array_lift.h"
#include "core/json_read.h"
#include "core/transaction_read.h"
#include "core/wide_integer.h"
#include "core/work_document_unlifted.h"

namespace miner {
namespace {

using json::RecordShape;
using json::od::value;
using namespace wire;

// Only a missing "coinbase" or "state_root" takes its default; the array form needs every element.
constexpr RecordShape<BatchField> kBatchShape{"struct Batch", bit(BatchField::coinbase) | bit(BatchField::state_root),
                                              true, kCount<BatchField>};
constexpr RecordShape<ExtensionField> kExtensionShape{"struct Extension", 0, true, kCount<ExtensionField>};
constexpr RecordShape<WorkField> kWorkShape{"struct WorkResponse", bit(WorkField::share_target), true,
                                            kCount<WorkField>};

bool read_extension(json::Reader& r, value v, Extension& out) {
  return r.record(v, kExtensionShape, [&](ExtensionField field, value f) {
    switch (field) {
      case ExtensionField::nonce:
        return r.u64(f, out.nonce);
      case ExtensionField::final_hash:
        return r.hash32(f, out.final_hash);
      case ExtensionField::count:
        break;
    }
    return r.skip(f);  // record() passes fields only
  });
}

// With `keep` false the transactions are read one by one and dropped: the batch is only checked.
bool read_batch_value(json::Reader& r, value v, Batch& out, bool keep = true) {
  return r.record(v, kBatchShape, [&](BatchField field, value f) {
    switch (field) {
      case BatchField::prev_corvane:
        return r.hash32(f, out.prev_corvane);
      case BatchField::transactions:
        out.transactions.clear();
        if (!keep) {
          return r.list(f, [&](value item) {
            Transaction checked;
            return read_transaction(r, item, checked);
          });
        }
        return r.list(f, [&](value item) { return read_transaction(r, item, out.transactions.emplace_back()); });
      case BatchField::extension:
        return read_extension(r, f, out.extension);
      case BatchField::coinbase:
        out.coinbase.clear();
        return r.list(f, [&](value item) { return read_coinbase_output(r, item, out.coinbase.emplace_back()); });
      case BatchField::timestamp:
        return r.u64(f, out.timestamp);
      case BatchField::target:
        return r.hash32(f, out.target);
      case BatchField::state_root:
        return r.hash32(f, out.state_root);
      case BatchField::prev_header_hash:
        return r.hash32(f, out.prev_header_hash);
      case BatchField::count:
        break;
    }
    return r.skip(f);  // record() passes fields only
  });
}

std::string_view scalar_kind(json::od::json_type type) {
  switch (type) {
    case json::od::json_type::string:
      return "string";
    case json::od::json_type::number:
      return "number";
    case json::od::json_type::boolean:
      return "boolean";
    case json::od::json_type::null:
      return "null";
    default:
      return "value";
  }
}

// The full document parser's verdict on the padded `text`; On-Demand reading validates only what it
// reads, so this settles whether a failure is the text's or the record's. Integers beyond 64 bits in
// the batch value that starts at `batch` (none when null) count as JSON; the parser sees them only
// when it fails on a number.
std::optional<Error> syntax_error(std::string_view text, const char* batch) {
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  auto e = parser.parse(text.data(), text.size(), false).get(root);
  if (e == simdjson::NUMBER_ERROR && batch != nullptr) {
    simdjson::padded_string zeroed{text};
    json::zero_wide_integers(std::span<char>(zeroed.data(), zeroed.size()),
                             static_cast<std::size_t>(batch - text.data()));
    e = parser.parse(zeroed).get(root);
  }
  if (e) return Error(std::string("invalid JSON: ") + simdjson::error_message(e));
  return std::nullopt;
}

// A document's text in a buffer of its own, followed by simdjson's padding, its byte arrays lifted
// (byte_array_lift.h) while it is read the first time.
class DocumentText {
 public:
  DocumentText(std::string&& body, bool lift) : buffer_(std::move(body)), size_(buffer_.size()), second_(!lift) {
    buffer_.append(simdjson::SIMDJSON_PADDING, '\0');  // no copy when the body was received with room for it
    if (lift) lifted_ = json::LiftedArrays::lift(std::span<char>(buffer_.data(), size_));
  }

  std::string_view text() const { return std::string_view(buffer_.data(), size_); }
  // The lifted arrays during the first reading; nothing during the second.
  const json::LiftedArrays* lifted() const { return second_ ? nullptr : &lifted_; }
  // The exact text, for the full parser's verdict.
  std::string_view judged() {
    lifted_.restore();
    return text();
  }
  // Back to the exact text, to be read again.
  void read_again() {
    lifted_.restore();
    second_ = true;
  }

 private:
  std::string buffer_;
  std::size_t size_;
  json::LiftedArrays lifted_;
  bool second_;
};

// Parses `doc` as one JSON document whose root is an object or array and hands the root to `read`
// with the reader `r`; then requires the end of the text. Returns the reader's failure, if any (a
// failure of the lifted text is not told: read_text reads the exact text again). `batch` is where
// the batch value starts once it is known (see syntax_error).
template <typename F>
std::optional<Error> read_document(DocumentText& doc_text, std::string_view description, json::Reader& r,
                                   const char* const& batch, F&& read) {
  const std::string_view text = doc_text.text();
  auto syntax = [](simdjson::error_code e) {
    return Error(std::string("invalid JSON: ") + simdjson::error_message(e));
  };
  json::od::parser parser;
  if (auto e = parser.allocate(text.size(), json::kMaxDepth + 1)) return syntax(e);
  json::od::document doc;
  if (auto e = parser.iterate(simdjson::padded_string_view(text, text.size() + simdjson::SIMDJSON_PADDING)).get(doc))
    return syntax(e);
  json::od::json_type type;
  if (auto e = doc.type().get(type)) return syntax(e);
  if (type != json::od::json_type::object && type != json::od::json_type::array) {
    if (auto bad = syntax_error(doc_text.judged(), batch)) return bad;
    return Error("invalid type: " + std::string(scalar_kind(type)) + ", expected " + std::string(description));
  }
  json::od::value root;
  if (auto e = doc.get_value().get(root)) return syntax(e);
  if (!read(root)) {
    const char* where;
    if (r.syntax_failed() && !doc.current_location().get(where)) r.locate(where);
    return std::move(r).take_error();
  }
  if (doc.current_location().error() != simdjson::OUT_OF_BOUNDS) {
    if (auto bad = syntax_error(doc_text.judged(), batch)) return bad;
    return Error("trailing characters after the JSON document");
  }
  return std::nullopt;
}

// `checked_at`: the height at which a batch is only checked (read_work_response_at).
Result<WorkResponse> read_work_text(DocumentText& doc_text, std::optional<std::uint64_t> checked_at) {
  const std::string_view text = doc_text.text();
  WorkResponse work;
  bool height_read = false;
  bool batch_failed = false;
  const char* batch_at = nullptr;
  json::Reader r(text, json::WideIntegers::not_json, doc_text.lifted());
  auto failure = read_document(doc_text, kWorkShape.description, r, batch_at, [&](value root) {
    return r.record(root, kWorkShape, [&](WorkField field, value f) {
      switch (field) {
        case WorkField::height:
          height_read = true;
          return r.u64(f, work.height);
        case WorkField::target:
          return r.string(f, work.target);
        case WorkField::share_target: {
          bool is_null = false;
          if (auto e = f.is_null().get(is_null)) return r.fail_syntax(e);
          if (is_null) {
            work.share_target.reset();
            return true;
          }
          return r.string(f, work.share_target.emplace());
        }
        case WorkField::batch: {
          // A batch that is valid JSON but no valid Batch is the batch reader's failure, kept for it.
          batch_at = f.raw_json_token().data();
          json::Reader batch_reader(text, json::WideIntegers::refused, doc_text.lifted());
          Batch batch;
          const bool keep = !(checked_at && height_read && work.height == *checked_at);
          if (read_batch_value(batch_reader, f, batch, keep)) {
            work.batch = keep ? BatchValue(std::move(batch)) : BatchValue::checked_only();
            return true;
          }
          if (batch_reader.syntax_failed()) return r.fail_as(std::move(batch_reader));
          batch_failed = true;
          work.batch = BatchValue(std::move(batch_reader).take_error());
          return true;
        }
        case WorkField::count:
          break;
      }
      return r.skip(f);  // record() passes fields only
    });
  });
  // The read stopped inside the batch; the text after that point is judged by the full parser.
  if (batch_failed) {
    if (auto bad = syntax_error(doc_text.judged(), batch_at)) return Result<WorkResponse>(*std::move(bad));
  }
  if (failure) return Result<WorkResponse>(*std::move(failure));
  return Result<WorkResponse>(std::move(work));
}

Result<Batch> read_batch_document(DocumentText& doc_text) {
  Batch batch;
  const char* const whole = doc_text.text().data();
  json::Reader r(doc_text.text(), json::WideIntegers::refused, doc_text.lifted());
  auto failure = read_document(doc_text, kBatchShape.description, r, whole,
                               [&](value root) { return read_batch_value(r, root, batch); });
  if (failure) return Result<Batch>(*std::move(failure));
  return Result<Batch>(std::move(batch));
}

// Whether a reading failed, the document or its batch (a batch only checked did not).
bool failed(const Result<Batch>& read) { return !read.ok(); }
bool failed(const Result<WorkResponse>& read) {
  return !read.ok() || (!read->batch.is_checked_only() && !read->batch.decoded().ok());
}

// Reads `body` with its byte arrays lifted (when `lift`), and once more without when that reading
// fails: a failure is told as the exact text gives it, since the lifted text may meet another
// fault first (a lifted array at the root reads as a string, one before a colon in a text that is
// no JSON as a member name). Failures are rare; the second reading costs only them.
template <typename F>
auto read_text(std::string&& body, F&& read, bool lift = true) -> std::invoke_result_t<F&, DocumentText&> {
  DocumentText doc_text(std::move(body), lift);
  auto first = read(doc_text);
  if (!lift || !failed(first)) return first;
  doc_text.read_again();
  return read(doc_text);
}

std::string owned_copy(std::string_view text) {
  std::string copy;
  copy.reserve(text.size() + simdjson::SIMDJSON_PADDING);
  copy.assign(text);
  return copy;
}

}  // namespace

BatchValue::BatchValue() : BatchValue(Result<Batch>(Error("invalid type: null, expected struct Batch"))) {}

BatchValue::BatchValue(Result<Batch> decoded) : decoded_(std::make_shared<Result<Batch>>(std::move(decoded))) {}

BatchValue BatchValue::checked_only() {
  BatchValue value(Result<Batch>(Error("the batch was checked and not kept")));
  value.checked_only_ = true;
  return value;
}

bool operator==(const BatchValue& a, const BatchValue& b) {
  const Result<Batch>& x = a.decoded();
  const Result<Batch>& y = b.decoded();
  if (a.checked_only_ != b.checked_only_ || x.ok() != y.ok()) return false;
  return x.ok() ? x.value() == y.value() : x.error().one_line() == y.error().one_line();
}

Result<Batch> BatchValue::take() && {
  if (decoded_.use_count() == 1) return std::move(*decoded_);
  return *decoded_;
}

Result<WorkResponse> read_work_response(std::string_view body) { return read_work_response(owned_copy(body)); }

Result<WorkResponse> read_work_response(std::string&& body) {
  return read_text(std::move(body), [](DocumentText& text) { return read_work_text(text, std::nullopt); });
}

Result<WorkResponse> read_work_response_at(std::string&& body, std::uint64_t height) {
  return read_text(std::move(body), [height](DocumentText& text) { return read_work_text(text, height); });
}

Result<Batch> read_batch(const WorkResponse& work) { return work.batch.decoded(); }

Result<Batch> read_batch(WorkResponse&& work) { return std::move(work.batch).take(); }

Result<Batch> read_batch_text(std::string_view batch_json) {
  return read_text(owned_copy(batch_json), read_batch_document);
}

namespace detail {

Result<WorkResponse> read_work_response_unlifted(std::string_view body) {
  return read_text(
      owned_copy(body), [](DocumentText& text) { return read_work_text(text, std::nullopt); }, false);
}

Result<Batch> read_batch_text_unlifted(std::string_view batch_json) {
  return read_text(owned_copy(batch_json), read_batch_document, false);
}

}  // namespace detail

}  // namespace miner
