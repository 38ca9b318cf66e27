/*
 * Makes the pool requests other than the work fetch and reads what their answers mean. Shares and
 * blocks carry the same signed body and differ only in path, both ending in a SubmitOutcome. A
 * long-poll answer is sorted by status first, and its body is searched for a height only when the
 * status is not 404.
 */
#include "net/pool_protocol.h"

#include <simdjson.h>

#include "net/request_bodies.h"
#include "net/request_urls.h"

namespace miner {
namespace {

std::string signed_submission(const Batch& solved, std::string_view miner_addr, std::string_view worker,
                              const PoolSigner& signer) {
  return submission_body(solved, miner_addr, sign_pool_address(miner_addr, signer), worker);
}

}  // namespace

SubmitOutcome submit_share(HttpClient& client, std::string_view pool_base_url, const Batch& solved,
                           std::string_view miner_addr, std::string_view worker, const PoolSigner& signer) {
  return SubmitOutcome::from(client.post_json(request_url(pool_base_url, kPoolSharePath),
                                              signed_submission(solved, miner_addr, worker, signer)));
}

SubmitOutcome submit_pool_block(HttpClient& client, std::string_view pool_base_url, const Batch& solved,
                                std::string_view miner_addr, std::string_view worker, const PoolSigner& signer) {
  return SubmitOutcome::from(client.post_json(request_url(pool_base_url, kPoolSubmitPath),
                                              signed_submission(solved, miner_addr, worker, signer)));
}

void send_heartbeat(HttpClient& client, const HeartbeatIdentity& identity, std::uint64_t hashrate) {
  const std::string sig = sign_pool_address(identity.address_text, identity.signer);
  const std::string body = heartbeat_body(identity.address_text, hashrate, sig, identity.worker);
  // Heartbeats are fire and forget: no status, no body, no failure is looked at.
  static_cast<void>(client.post_json(request_url(identity.pool_base_url, kPoolHeartbeatPath), body));
}

std::optional<std::uint64_t> read_long_poll_height(std::string_view body) {
  simdjson::dom::parser parser;
  // Copied because simdjson reads a little past the end of its input and a string_view promises no
  // such room.
  const simdjson::padded_string text{body};
  simdjson::dom::object object;
  if (parser.parse(text).get_object().get(object) != simdjson::SUCCESS) return std::nullopt;
  std::optional<std::uint64_t> height;
  // Runs over the whole object instead of stopping at the first match, so that a repeated member
  // is noticed: {"height":7,"height":7} gives nothing, while {"a":1,"height":7} gives 7.
  for (const auto field : object) {
    if (field.key != "height") continue;
    std::uint64_t value = 0;
    // get_uint64 refuses -1, 7.5 and "7" alike; one bad height voids the whole answer.
    if (height || field.value.get_uint64().get(value) != simdjson::SUCCESS) return std::nullopt;
    height = value;
  }
  return height;
}

LongPollAnswer long_poll(HttpClient& client, std::string_view pool_base_url, std::uint64_t height) {
  auto response = client.get(long_poll_url(pool_base_url, height));
  if (!response) return LongPollAnswer{LongPollAnswer::Kind::NoAnswer, std::nullopt};
  if (response->status == 404) return LongPollAnswer{LongPollAnswer::Kind::NotFound, std::nullopt};
  // A 500 also lands here: with an unreadable body it is Answered without a height, which the
  // caller must tell apart from NoAnswer.
  return LongPollAnswer{LongPollAnswer::Kind::Answered, read_long_poll_height(response->body)};
}

}  // namespace miner
