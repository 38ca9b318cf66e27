/*
 * Both fetch and poll go through one request, which picks pool or node by the configured mode;
 * only the pool call takes the worker and the signer.
 */
#include "mining/work_source.h"

namespace miner {

Result<FetchedWork> HttpWorkSource::fetch(std::string_view address_text) {
  auto work = request(address_text, std::nullopt);
  if (!work) return std::move(work).error();
  return std::move(**work);  // a request without a polled height always has work
}

Result<std::optional<FetchedWork>> HttpWorkSource::poll(std::string_view address_text, std::uint64_t height) {
  return request(address_text, height);
}

Result<std::optional<FetchedWork>> HttpWorkSource::request(std::string_view address_text,
                                                           std::optional<std::uint64_t> height) {
  bool answered = false;
  auto work = [&] {
    if (const auto* pool = std::get_if<PoolMode>(&config_.mode))
      return poll_pool_work(client_, pool->pool_base_url, address_text, config_.worker, signer_, height, &answered);
    return poll_node_work(client_, std::get<SoloMode>(config_.mode).node_base_url, height, &answered);
  }();
  // Runs whether `work` holds a value or an error, so failed requests are reported too; `answered`
  // stays false unless the call above set it.
  events_.pool_request(answered);
  return work;
}

}  // namespace miner
