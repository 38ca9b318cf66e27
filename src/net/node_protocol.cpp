/*
 * Sends a solved batch to the node as JSON and hands the response or transport failure to
 * SubmitOutcome::from.
 */
#include "net/node_protocol.h"

#include "net/request_bodies.h"
#include "net/request_urls.h"

namespace miner {

SubmitOutcome submit_node_block(HttpClient& client, std::string_view node_base_url, const Batch& solved) {
  return SubmitOutcome::from(
      client.post_json(request_url(node_base_url, kNodeSubmitPath), node_submission_body(solved)));
}

}  // namespace miner
