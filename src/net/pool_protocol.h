// The pool's endpoints as the miner calls them: the request each one sends and how its
// answer is read. The work fetch, shared with the node, is fetch_pool_work (net/pool_client.h);
// paths are in net/request_urls.h, bodies in net/request_bodies.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/batch.h"
#include "net/http.h"
#include "net/signature.h"
#include "net/submit_outcome.h"

namespace miner {

// POST {pool}/pool/share: submission_body of `solved` for `miner_addr` and `worker`,
// signed afresh for `miner_addr`.
SubmitOutcome submit_share(HttpClient& client, std::string_view pool_base_url, const Batch& solved,
                           std::string_view miner_addr, std::string_view worker, const PoolSigner& signer);

// POST {pool}/pool/submit: a block, with the same body as a share.
SubmitOutcome submit_pool_block(HttpClient& client, std::string_view pool_base_url, const Batch& solved,
                                std::string_view miner_addr, std::string_view worker, const PoolSigner& signer);

// What a heartbeat names: the user's address (never the fee address) and the worker.
struct HeartbeatIdentity {
  std::string pool_base_url;
  std::string address_text;
  std::string worker;
  PoolSigner signer;
};

// POST {pool}/pool/heartbeat with `hashrate`, signed afresh; whatever comes back is dropped.
void send_heartbeat(HttpClient& client, const HeartbeatIdentity& identity, std::uint64_t hashrate);

// The new tip height in a long-poll answer: a JSON object whose `height` member is an
// integer from 0 to 2^64-1. Anything else (not JSON, not an object, no such member, a
// negative, fractional or oversized value, the member twice) gives nothing.
std::optional<std::uint64_t> read_long_poll_height(std::string_view body);

struct LongPollAnswer {
  enum class Kind {
    NoAnswer,  // no status line came back
    NotFound,  // 404; its body is not read
    Answered,  // any other status, a failure status included
  };
  Kind kind = Kind::NoAnswer;
  std::optional<std::uint64_t> height;  // Answered: read_long_poll_height of the body
};

// GET {pool}/pool/longpoll?height={height}.
LongPollAnswer long_poll(HttpClient& client, std::string_view pool_base_url, std::uint64_t height);

}  // namespace miner
