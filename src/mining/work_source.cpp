#include "mining/work_source.h"

namespace miner {

Result<FetchedWork> HttpWorkSource::fetch(std::string_view address_text) {
  bool answered = false;
  auto work = [&] {
    if (const auto* pool = std::get_if<PoolMode>(&config_.mode))
      return fetch_pool_work(client_, pool->pool_base_url, address_text, config_.worker, signer_, &answered);
    return fetch_node_work(client_, std::get<SoloMode>(config_.mode).node_base_url, &answered);
  }();
  events_.pool_request(answered);
  return work;
}

Result<std::optional<FetchedWork>> HttpWorkSource::poll(std::string_view address_text, std::uint64_t height) {
  bool answered = false;
  auto work = [&] {
    if (const auto* pool = std::get_if<PoolMode>(&config_.mode))
      return poll_pool_work(client_, pool->pool_base_url, address_text, config_.worker, signer_, height, &answered);
    return poll_node_work(client_, std::get<SoloMode>(config_.mode).node_base_url, height, &answered);
  }();
  events_.pool_request(answered);
  return work;
}

}  // namespace miner
