#include "net/pool_client.h"

#include <string>
#include <utility>

#include "core/hex.h"
#include "core/work_document.h"
#include "util/printable.h"

namespace miner {
namespace {

enum class Source { Node, Pool };

// The steps after the request URL is built, shared by both sources; the first failure ends
// the fetch. `shown` is the same URL built from the redacted base, for the error line.
Result<FetchedWork> fetch_work(HttpClient& client, const std::string& url, const std::string& shown, Source source,
                               bool* answered) {
  const std::string path(source == Source::Node ? kNodeWorkPath : kPoolWorkPath);

  auto response = client.get(url);
  if (answered != nullptr) *answered = static_cast<bool>(response);
  if (!response) return std::move(response).error().context("GET " + printable(shown) + " failed");
  if (!is_success(response->status))
    return Error("GET " + path + " returned " + status_text(response->status) + ": " + printable_body(response->body));

  auto document = read_work_response(std::move(response->body));  // read in place, then released
  if (!document) return std::move(document).error().context("parse " + path + " JSON");

  auto block_target = parse_hex32_field(document->target, "target");
  if (!block_target) return std::move(block_target).error();

  Hash32 share_target = *block_target;
  if (source == Source::Pool && document->share_target) {
    auto parsed = parse_hex32_field(*document->share_target, "share_target");
    if (!parsed) return std::move(parsed).error();
    share_target = *parsed;
  }

  const std::uint64_t height = document->height;
  auto batch = read_batch(std::move(document).value());
  if (!batch) return std::move(batch).error().context("deserialize batch");

  return FetchedWork{height, *block_target, share_target, std::move(batch).value()};
}

}  // namespace

Result<FetchedWork> fetch_node_work(HttpClient& client, std::string_view node_base_url, bool* answered) {
  return fetch_work(client, request_url(node_base_url, kNodeWorkPath),
                    request_url(redact_url(node_base_url), kNodeWorkPath), Source::Node, answered);
}

Result<FetchedWork> fetch_pool_work(HttpClient& client, std::string_view pool_base_url, std::string_view address_text,
                                    std::string_view worker, const PoolSigner& signer, bool* answered) {
  const std::string sig = sign_pool_address(address_text, signer);
  return fetch_work(client, pool_work_url(pool_base_url, address_text, worker, sig),
                    pool_work_url(redact_url(pool_base_url), address_text, worker, sig), Source::Pool, answered);
}

}  // namespace miner
