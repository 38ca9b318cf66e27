// What the grind and job loops ask of their host between waves: the work poll, the temperature,
// the sending of results and the limits of the waves. The default mode does it all on the
// grinding thread (mining/inline_host.h); --responsive runs the poll, the temperature reading and
// the submissions on threads of their own (mining/responsive.h). The loops do not know which.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "mining/job.h"
#include "mining/job_shares.h"
#include "mining/ports.h"
#include "util/stop_signal.h"

namespace miner {

// Work the host fetched for the next job, with its mining input when the host computed it too.
struct HandedWork {
  FetchedWork work;
  std::optional<Hash32> mining_input;
};

// Called from the grinding thread only.
class MiningHost {
 public:
  virtual ~MiningHost() = default;

  // Job loop: the outcome of a fetch for `address` that the host made already for the next job
  // (a failed one is the loop's to report, as its own fetch's would be); nothing when it has none
  // (the loop fetches then). May wait for a fetch in flight, until `stop` is requested.
  virtual std::optional<Result<HandedWork>> handed_work(std::string_view address, const StopSignal* stop) = 0;

  // `job` starts grinding; returns the limits of its waves.
  virtual WaveLimits begin_job(const MiningJob& job) = 0;
  // An abortable wave of the job stopped for no cause of the job's own (a tip it already mines):
  // the abort is armed again.
  virtual void rearm(const MiningJob& job) = 0;
  // The job's grinding ended, however it ended.
  virtual void end_job() = 0;

  // The temperature the hashrate line shows.
  virtual std::optional<std::uint32_t> line_temperature() = 0;
  // The temperature the thermal guard decides on before a wave; nothing without a limit, and
  // nothing when the guard has no fresh reading (mining/thermal_guard.h, which says so).
  virtual std::optional<std::uint32_t> guard_temperature() = 0;
  // After a wave: the height of the pool's work when a poll found it at another height than the
  // job's, which makes the job stale.
  virtual std::optional<std::uint64_t> polled_tip(const MiningJob& job) = 0;

  // A share of `job`; `accepted` counts the pool's answer to it.
  virtual void submit_share(const std::shared_ptr<const MiningJob>& job, std::uint64_t nonce, const Hash32& hash,
                            const ShareCount& accepted) = 0;
  // A block of `job`; the job ends after it.
  virtual void submit_block(const std::shared_ptr<const MiningJob>& job, std::uint64_t nonce, const Hash32& hash) = 0;
};

}  // namespace miner
