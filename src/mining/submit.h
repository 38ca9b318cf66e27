// Shares and blocks over HTTP, on the endpoint calls of net/pool_protocol.h and
// net/node_protocol.h: one attempt per share; blocks with retries on transport failure, the
// lines that report them, and a record of accepted blocks so none is sent twice. Whether each
// request was answered is told to the run's events.
#pragma once

#include <cstdint>
#include <set>
#include <utility>

#include "mining/ports.h"
#include "mining/run_config.h"
#include "mining/run_events.h"
#include "net/http.h"
#include "net/signature.h"
#include "util/clock.h"
#include "util/console.h"

namespace miner {

// The job's batch with the found nonce and hash in its extension.
Batch solved_batch(const Batch& batch, std::uint64_t nonce, const Hash32& hash);

class HttpResultSink final : public ResultSink {
 public:
  HttpResultSink(const RunConfig& config, HttpClient& submit_client, HttpClient& block_submit_client,
                 const PoolSigner& signer, Console& console, Clock& clock, RunEvents& events)
      : config_(config),
        submit_client_(submit_client),
        block_submit_client_(block_submit_client),
        signer_(signer),
        console_(console),
        clock_(clock),
        events_(events) {}

  // The pool's answer; in solo mode, where there is no share endpoint, NoAnswer without a request.
  SubmitOutcome submit_share(const MiningJob& job, std::uint64_t nonce, const Hash32& hash) override;
  // A block accepted before in this run is not sent again; a block sent again after no answer
  // (--responsive) is announced once.
  BlockOutcome submit_block(const MiningJob& job, std::uint64_t nonce, const Hash32& hash) override;

 private:
  BlockOutcome send_pool_block(const PoolMode& pool, const MiningJob& job, std::uint64_t nonce, const Batch& solved);
  BlockOutcome send_node_block(const SoloMode& solo, const MiningJob& job, std::uint64_t nonce, const Batch& solved);
  // The outcome of one request, told to the events.
  SubmitOutcome told(SubmitOutcome outcome);

  const RunConfig& config_;
  HttpClient& submit_client_;
  HttpClient& block_submit_client_;
  const PoolSigner& signer_;
  Console& console_;
  Clock& clock_;
  RunEvents& events_;
  // (height, nonce) of every block the pool or node accepted in this run.
  std::set<std::pair<std::uint64_t, std::uint64_t>> accepted_blocks_;
  // (height, nonce) of every block announced with its BLOCK FOUND line.
  std::set<std::pair<std::uint64_t, std::uint64_t>> announced_blocks_;
};

}  // namespace miner
