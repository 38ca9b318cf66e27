#include "core/work_document.h"

#include "core/json_read.h"
#include "core/transaction_read.h"
#include "core/wide_integer.h"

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

bool read_batch_value(json::Reader& r, value v, Batch& out) {
  return r.record(v, kBatchShape, [&](BatchField field, value f) {
    switch (field) {
      case BatchField::prev_corvane:
        return r.hash32(f, out.prev_corvane);
      case BatchField::transactions:
        out.transactions.clear();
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

// The full document parser's verdict on the text; On-Demand reading validates only what it reads,
// so this settles whether a failure is the text's or the record's. Integers beyond 64 bits in the
// batch value that starts at `batch` (none when null) count as JSON; the parser sees them only
// when it fails on a number.
std::optional<Error> syntax_error(const simdjson::padded_string& text, const char* batch) {
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  auto e = parser.parse(text).get(root);
  if (e == simdjson::NUMBER_ERROR && batch != nullptr) {
    simdjson::padded_string zeroed{std::string_view(text)};
    json::zero_wide_integers(std::span<char>(zeroed.data(), zeroed.size()),
                             static_cast<std::size_t>(batch - text.data()));
    e = parser.parse(zeroed).get(root);
  }
  if (e) return Error(std::string("invalid JSON: ") + simdjson::error_message(e));
  return std::nullopt;
}

// Parses `text` as one JSON document whose root is an object or array and hands the root to
// `read` with the reader `r`; then requires the end of the text. Returns the reader's failure, if
// any. `batch` is where the batch value starts once it is known (see syntax_error).
template <typename F>
std::optional<Error> read_document(const simdjson::padded_string& text, std::string_view description, json::Reader& r,
                                   const char* const& batch, F&& read) {
  json::od::parser parser;
  if (auto e = parser.allocate(text.size(), json::kMaxDepth + 1)) {
    return Error(std::string("invalid JSON: ") + simdjson::error_message(e));
  }
  json::od::document doc;
  if (auto e = parser.iterate(text).get(doc)) return Error(std::string("invalid JSON: ") + simdjson::error_message(e));
  json::od::json_type type;
  if (auto e = doc.type().get(type)) return Error(std::string("invalid JSON: ") + simdjson::error_message(e));
  if (type != json::od::json_type::object && type != json::od::json_type::array) {
    if (auto bad = syntax_error(text, batch)) return bad;
    return Error("invalid type: " + std::string(scalar_kind(type)) + ", expected " + std::string(description));
  }
  value root;
  if (auto e = doc.get_value().get(root)) return Error(std::string("invalid JSON: ") + simdjson::error_message(e));
  if (!read(root)) {
    const char* where;
    if (r.syntax_failed() && !doc.current_location().get(where)) r.locate(where);
    return std::move(r).take_error();
  }
  if (doc.current_location().error() != simdjson::OUT_OF_BOUNDS) {
    if (auto bad = syntax_error(text, batch)) return bad;
    return Error("trailing characters after the JSON document");
  }
  return std::nullopt;
}

}  // namespace

BatchValue::BatchValue() : BatchValue(Result<Batch>(Error("invalid type: null, expected struct Batch"))) {}

BatchValue::BatchValue(Result<Batch> decoded) : decoded_(std::make_shared<Result<Batch>>(std::move(decoded))) {}

bool operator==(const BatchValue& a, const BatchValue& b) {
  const Result<Batch>& x = a.decoded();
  const Result<Batch>& y = b.decoded();
  if (x.ok() != y.ok()) return false;
  return x.ok() ? x.value() == y.value() : x.error().one_line() == y.error().one_line();
}

Result<Batch> BatchValue::take() && {
  if (decoded_.use_count() == 1) return std::move(*decoded_);
  return *decoded_;
}

Result<WorkResponse> read_work_response(std::string_view body) {
  const simdjson::padded_string text{body};
  WorkResponse work;
  bool batch_failed = false;
  const char* batch_at = nullptr;
  json::Reader r(text);
  auto failure = read_document(text, kWorkShape.description, r, batch_at, [&](value root) {
    return r.record(root, kWorkShape, [&](WorkField field, value f) {
      switch (field) {
        case WorkField::height:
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
          json::Reader batch_reader(text, json::WideIntegers::refused);
          Batch batch;
          if (read_batch_value(batch_reader, f, batch)) {
            work.batch = BatchValue(std::move(batch));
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
    if (auto bad = syntax_error(text, batch_at)) return *std::move(bad);
  }
  if (failure) return *std::move(failure);
  return work;
}

Result<Batch> read_batch(const WorkResponse& work) { return work.batch.decoded(); }

Result<Batch> read_batch(WorkResponse&& work) { return std::move(work.batch).take(); }

Result<Batch> read_batch_text(std::string_view batch_json) {
  const simdjson::padded_string text{batch_json};
  Batch batch;
  const char* const whole = text.data();
  json::Reader r(text, json::WideIntegers::refused);
  auto failure = read_document(text, kBatchShape.description, r, whole,
                               [&](value root) { return read_batch_value(r, root, batch); });
  if (failure) return *std::move(failure);
  return batch;
}

}  // namespace miner
