/*
 * Makes three HTTP clients with one factory, each under its own limits. The first failure ends the
 * build with an error naming the step, and clients already made are released on return.
 */
#include "net/http.h"

namespace miner {

Result<StartupClients> build_startup_clients(const HttpClientFactory& make_client) {
  auto fetch = make_client(kFetchClientLimits);
  if (!fetch) return std::move(fetch).error().context("build HTTP client");
  auto submit = make_client(kSubmitClientLimits);
  if (!submit) return std::move(submit).error().context("build submit HTTP client");
  auto block_submit = make_client(kBlockSubmitClientLimits);
  if (!block_submit) return std::move(block_submit).error().context("build block-submit HTTP client");
  return StartupClients{std::move(fetch).value(), std::move(submit).value(), std::move(block_submit).value()};
}

}  // namespace miner
