// Work over HTTP: the pool's /pool/work for an address, or the node's /api/work. Whether each
// request was answered is told to the run's events.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "mining/ports.h"
#include "mining/run_config.h"
#include "mining/run_events.h"
#include "net/http.h"
#include "net/signature.h"

namespace miner {

class HttpWorkSource final : public WorkSource {
 public:
  HttpWorkSource(const RunConfig& config, HttpClient& fetch_client, const PoolSigner& signer, RunEvents& events)
      : config_(config), client_(fetch_client), signer_(signer), events_(events) {}

  Result<FetchedWork> fetch(std::string_view address_text) override;
  Result<std::optional<FetchedWork>> poll(std::string_view address_text, std::uint64_t height) override;

 private:
  // The work request both make: with a height, work at that height is nothing (see poll).
  Result<std::optional<FetchedWork>> request(std::string_view address_text, std::optional<std::uint64_t> height);

  const RunConfig& config_;
  HttpClient& client_;
  const PoolSigner& signer_;
  RunEvents& events_;
};

}  // namespace miner
