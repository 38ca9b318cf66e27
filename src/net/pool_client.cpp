/*
 * Asks the node or the pool for work with one GET and turns the answer into a FetchedWork or the
 * first error met. The poll functions build the real and the redacted URL, the pool one after
 * signing the address, and pass both to a shared routine that checks status, document, targets and
 * batch in that order. The fetch functions are polls without a height, with the optional layer
 * taken off. No state is kept between calls.
 */
#include "net/pool_client.h"

#include <optional>
#include <string>
#include <utility>

#include "core/hex.h"
#include "core/work_document.h"
#include "util/printable.h"

namespace miner {
namespace {

enum class Source { Node, Pool };

// The steps after the request URL is built, shared by both sources; the first failure ends
// the fetch. `shown` is the same URL built from the redacted base, for the error line. With
// `polled_at`, valid work at that height (given before its batch) gives nothing: its batch is
// checked, not kept.
Result<std::optional<FetchedWork>> fetch_work(HttpClient& client, const std::string& url, const std::string& shown,
                                              Source source, bool* answered, std::optional<std::uint64_t> polled_at) {
  const std::string path(source == Source::Node ? kNodeWorkPath : kPoolWorkPath);

  auto response = client.get(url);
  // Set before the first return, so the caller learns that a status line came even when a later
  // check fails: a 503 gives true along with an error, a lost connection gives false.
  if (answered != nullptr) *answered = static_cast<bool>(response);
  if (!response) return std::move(response).error().context("GET " + printable(shown) + " failed");
  if (!is_success(response->status))
    return Error("GET " + path + " returned " + status_text(response->status) + ": " + printable_body(response->body));

  // Read in place, then released.
  auto document = polled_at ? read_work_response_at(std::move(response->body), *polled_at)
                            : read_work_response(std::move(response->body));
  if (!document) return std::move(document).error().context("parse " + path + " JSON");

  auto block_target = parse_hex32_field(document->target, "target");
  if (!block_target) return std::move(block_target).error();

  Hash32 share_target = *block_target;
  // A malformed share_target fails a pool fetch but not a node one, where the field is never
  // parsed.
  if (source == Source::Pool && document->share_target) {
    auto parsed = parse_hex32_field(*document->share_target, "share_target");
    if (!parsed) return std::move(parsed).error();
    share_target = *parsed;
  }

  // Stands after both targets are parsed, so a poll at height 100 that gets height 100 again still
  // reports a bad target rather than nothing.
  if (document->batch.is_checked_only()) return std::optional<FetchedWork>();
  // Copied out first because the next statement moves the document away.
  const std::uint64_t height = document->height;
  auto batch = read_batch(std::move(document).value());
  if (!batch) return std::move(batch).error().context("deserialize batch");
  if (polled_at && height == *polled_at) return std::optional<FetchedWork>();  // the height came after the batch

  return std::optional<FetchedWork>(FetchedWork{height, *block_target, share_target, std::move(batch).value()});
}

// Takes only the result of a poll made with std::nullopt: one made with a height can succeed with
// an empty optional, and the second dereference would then be undefined.
Result<FetchedWork> fetched(Result<std::optional<FetchedWork>> work) {
  if (!work) return std::move(work).error();
  return std::move(**work);  // a fetch without a polled height always has work
}

}  // namespace

Result<FetchedWork> fetch_node_work(HttpClient& client, std::string_view node_base_url, bool* answered) {
  return fetched(poll_node_work(client, node_base_url, std::nullopt, answered));
}

Result<FetchedWork> fetch_pool_work(HttpClient& client, std::string_view pool_base_url, std::string_view address_text,
                                    std::string_view worker, const PoolSigner& signer, bool* answered) {
  return fetched(poll_pool_work(client, pool_base_url, address_text, worker, signer, std::nullopt, answered));
}

Result<std::optional<FetchedWork>> poll_node_work(HttpClient& client, std::string_view node_base_url,
                                                  std::optional<std::uint64_t> height, bool* answered) {
  return fetch_work(client, request_url(node_base_url, kNodeWorkPath),
                    request_url(redact_url(node_base_url), kNodeWorkPath), Source::Node, answered, height);
}

Result<std::optional<FetchedWork>> poll_pool_work(HttpClient& client, std::string_view pool_base_url,
                                                  std::string_view address_text, std::string_view worker,
                                                  const PoolSigner& signer, std::optional<std::uint64_t> height,
                                                  bool* answered) {
  // Signed once and put in both URLs, so the URL in an error line differs from the one requested
  // only in its base.
  const std::string sig = sign_pool_address(address_text, signer);
  return fetch_work(client, pool_work_url(pool_base_url, address_text, worker, sig),
                    pool_work_url(redact_url(pool_base_url), address_text, worker, sig), Source::Pool, answered,
                    height);
}

}  // namespace miner
