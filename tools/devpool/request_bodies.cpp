/*
 * Reads posted JSON with simdjson in up to two passes over one padded copy of the body. The first
 * pass parses the whole text, finds the required members and copies out their values. A submission
 * then gets a second, On-Demand pass that cuts out the source text of `batch`, which the first
 * pass no longer has. That pass relies on the first for validity and for the absence of
 * duplicates.
 */
#include "request_bodies.h"

#include <simdjson.h>

#include <array>
#include <optional>

namespace miner::devpool {
namespace {

// Slot i belongs to names[i]. The elements point into the parser's memory, so the parser must
// outlive them and must not parse again meanwhile.
template <std::size_t N>
using Members = std::array<std::optional<simdjson::dom::element>, N>;

// Validates the whole body and picks out the members named in `names`, each required once.
template <std::size_t N>
Result<Members<N>> object_members(simdjson::dom::parser& parser, const simdjson::padded_string& body,
                                  const std::array<std::string_view, N>& names) {
  simdjson::dom::element root;
  if (auto e = parser.parse(body).get(root)) return Error(std::string("invalid JSON: ") + simdjson::error_message(e));
  simdjson::dom::object object;
  if (root.get_object().get(object)) return Error("the body must be a JSON object");
  Members<N> found;
  for (auto [key, value] : object) {
    for (std::size_t i = 0; i < N; ++i) {
      if (key != names[i]) continue;
      if (found[i]) return Error("duplicate member `" + std::string(key) + "`");
      found[i] = value;
    }
  }
  for (std::size_t i = 0; i < N; ++i)
    if (!found[i]) return Error("missing member `" + std::string(names[i]) + "`");
  return found;
}

// `value` must be set, which object_members ensures for every slot it returns. The text is copied
// because the view ends with the parser.
Result<std::string> string_member(const std::optional<simdjson::dom::element>& value, std::string_view name) {
  std::string_view text;
  if (value->get_string().get(text)) return Error("member `" + std::string(name) + "` must be a string");
  return std::string(text);
}

// The text of the top-level member `batch` as it stands in the body. The body has been validated.
Result<std::string> raw_batch_text(const simdjson::padded_string& body) {
  namespace od = simdjson::ondemand;
  od::parser parser;
  od::document doc;
  od::object object;
  if (parser.iterate(body).get(doc) || doc.get_object().get(object)) return Error("the body must be a JSON object");
  for (auto field : object) {
    std::string_view key;
    od::value value;
    if (field.unescaped_key().get(key) || field.value().get(value)) return Error("invalid JSON");
    if (key != "batch") continue;
    od::json_type type;
    if (value.type().get(type)) return Error("invalid JSON");
    std::string_view raw;
    simdjson::error_code e = simdjson::SUCCESS;
    // Objects and arrays are taken up to their closing bracket with inner spacing kept, so `{"a":
    // 1}` comes back with its space; any other value is a single token.
    if (type == od::json_type::object) {
      od::object inner;
      e = value.get_object().get(inner);
      if (!e) e = inner.raw_json().get(raw);
    } else if (type == od::json_type::array) {
      od::array inner;
      e = value.get_array().get(inner);
      if (!e) e = inner.raw_json().get(raw);
    } else {
      raw = value.raw_json_token();
    }
    if (e) return Error("invalid JSON in member `batch`");
    return std::string(raw);
  }
  return Error("missing member `batch`");
}

}  // namespace

Result<SubmissionBody> parse_submission_body(std::string_view body) {
  // simdjson may read past the end of its input, so the body is copied into a buffer with padding.
  const simdjson::padded_string padded{std::string(body)};
  simdjson::dom::parser parser;
  auto members = object_members<4>(parser, padded, {"batch", "miner_addr", "sig", "worker"});
  if (!members) return members.error();
  SubmissionBody out;
  // The indexes here follow the order of the name list above, so the two must change together.
  auto addr = string_member((*members)[1], "miner_addr");
  if (!addr) return addr.error();
  auto sig = string_member((*members)[2], "sig");
  if (!sig) return sig.error();
  auto worker = string_member((*members)[3], "worker");
  if (!worker) return worker.error();
  auto batch = raw_batch_text(padded);
  if (!batch) return batch.error();
  out.batch_json = std::move(*batch);
  out.miner_addr = std::move(*addr);
  out.sig = std::move(*sig);
  out.worker = std::move(*worker);
  return out;
}

Result<HeartbeatBody> parse_heartbeat_body(std::string_view body) {
  const simdjson::padded_string padded{std::string(body)};
  simdjson::dom::parser parser;
  auto members = object_members<4>(parser, padded, {"address", "hashrate", "sig", "worker"});
  if (!members) return members.error();
  HeartbeatBody out;
  auto addr = string_member((*members)[0], "address");
  if (!addr) return addr.error();
  // A negative number, a fraction such as 1.5 or a quoted number is refused here.
  if ((*members)[1]->get_uint64().get(out.hashrate))
    return Error("member `hashrate` must be an unsigned 64-bit integer");
  auto sig = string_member((*members)[2], "sig");
  if (!sig) return sig.error();
  auto worker = string_member((*members)[3], "worker");
  if (!worker) return worker.error();
  out.address = std::move(*addr);
  out.sig = std::move(*sig);
  out.worker = std::move(*worker);
  return out;
}

}  // namespace miner::devpool
