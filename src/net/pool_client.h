// Work fetching from the node (solo mode) and the pool, and the request forms (paths and
// bodies) every endpoint uses. The other endpoints are in net/pool_protocol.h and
// net/node_protocol.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/batch.h"
#include "core/types.h"
#include "net/http.h"
#include "net/request_bodies.h"
#include "net/request_urls.h"
#include "net/signature.h"
#include "util/error.h"

namespace miner {

// One successful work fetch.
struct FetchedWork {
  std::uint64_t height = 0;
  Hash32 block_target{};
  // The pool's share_target when it sent one, otherwise (and always for the node) a copy
  // of block_target.
  Hash32 share_target{};
  Batch batch;
};

// GET {node}/api/work. Errors, in the order checked: "GET {url} failed" (no response,
// transport error as cause); "GET /api/work returned {status}: {body}"; "parse /api/work
// JSON"; the target's own error; "deserialize batch". A share_target is ignored. `answered`,
// when given, is set to whether a status line came back.
Result<FetchedWork> fetch_node_work(HttpClient& client, std::string_view node_base_url, bool* answered = nullptr);

// GET {pool}/pool/work?address=..&worker=..&sig=.., signed for `address_text` (an
// unusable address sends an empty sig). Errors as for the node with /pool/work in place
// of /api/work, and a share_target's own error after the target's. `answered` as for the node.
Result<FetchedWork> fetch_pool_work(HttpClient& client, std::string_view pool_base_url, std::string_view address_text,
                                    std::string_view worker, const PoolSigner& signer, bool* answered = nullptr);

// The same fetches for a poll that mines at `height`: work at that height gives nothing once it is
// checked as the fetch checks it (the same errors in the same order); its batch is not kept when
// the document gives the height before it. Without a height, as the fetches above.
Result<std::optional<FetchedWork>> poll_node_work(HttpClient& client, std::string_view node_base_url,
                                                  std::optional<std::uint64_t> height, bool* answered = nullptr);
Result<std::optional<FetchedWork>> poll_pool_work(HttpClient& client, std::string_view pool_base_url,
                                                  std::string_view address_text, std::string_view worker,
                                                  const PoolSigner& signer, std::optional<std::uint64_t> height,
                                                  bool* answered = nullptr);

}  // namespace miner
