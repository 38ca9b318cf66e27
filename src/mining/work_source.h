// Work over HTTP: the pool's /pool/work for an address, or the node's /api/work.
#pragma once

#include "mining/ports.h"
#include "mining/run_config.h"
#include "net/http.h"
#include "net/signature.h"

namespace miner {

class HttpWorkSource final : public WorkSource {
 public:
  HttpWorkSource(const RunConfig& config, HttpClient& fetch_client, const PoolSigner& signer)
      : config_(config), client_(fetch_client), signer_(signer) {}

  Result<FetchedWork> fetch(std::string_view address_text) override;

 private:
  const RunConfig& config_;
  HttpClient& client_;
  const PoolSigner& signer_;
};

}  // namespace miner
