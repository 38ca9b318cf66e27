// What the mining loops talk to, as small interfaces: the device, the work source and the
// result sink. The binary wires in the real ones; tests drive the loops with fakes.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/types.h"
#include "mining/job.h"
#include "net/pool_client.h"
#include "util/error.h"

namespace miner {

// One wave on the device: 1 found (outputs written), 0 none found, negative on a device error.
class GrindDevice {
 public:
  virtual ~GrindDevice() = default;
  virtual int grind(const Hash32& mining_input, const Hash32& target, std::uint64_t start_nonce, std::uint32_t iters,
                    std::uint32_t count, std::int32_t threads_per_block, std::uint64_t& out_nonce,
                    Hash32& out_hash) = 0;
};

// Fetches work: from the pool for `address_text`, or from the node (which ignores it).
class WorkSource {
 public:
  virtual ~WorkSource() = default;
  virtual Result<FetchedWork> fetch(std::string_view address_text) = 0;
};

// Takes the results of a wave.
class ResultSink {
 public:
  virtual ~ResultSink() = default;
  // True when the pool answered with a success status.
  virtual bool submit_share(const MiningJob& job, std::uint64_t nonce, const Hash32& hash) = 0;
  // Reports, sends and retries a block; the job ends after it whatever the outcome.
  virtual void submit_block(const MiningJob& job, std::uint64_t nonce, const Hash32& hash) = 0;
};

}  // namespace miner
