// The node's endpoints as the miner calls them. The work fetch, shared with the pool, is
// fetch_node_work (net/pool_client.h); paths are in net/request_urls.h, bodies in
// net/request_bodies.h.
#pragma once

#include <string_view>

#include "core/batch.h"
#include "net/http.h"
#include "net/submit_outcome.h"

namespace miner {

// POST {node}/api/internal/submit_batch: node_submission_body of `solved`.
SubmitOutcome submit_node_block(HttpClient& client, std::string_view node_base_url, const Batch& solved);

}  // namespace miner
