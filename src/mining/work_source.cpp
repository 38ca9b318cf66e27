#include "mining/work_source.h"

namespace miner {

Result<FetchedWork> HttpWorkSource::fetch(std::string_view address_text) {
  if (const auto* pool = std::get_if<PoolMode>(&config_.mode))
    return fetch_pool_work(client_, pool->pool_base_url, address_text, config_.worker, signer_);
  return fetch_node_work(client_, std::get<SoloMode>(config_.mode).node_base_url);
}

}  // namespace miner
