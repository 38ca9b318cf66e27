// Wrappers that feed MinerStats from the loops' own seams (device, result sink, HTTP clients,
// nvidia-smi, work source), so the loops themselves stay as they are. Each is used by one thread
// at a time; what they share (MinerStats, PoolReachability) is thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "mining/ports.h"
#include "mining/stats.h"
#include "net/http.h"
#include "util/clock.h"
#include "util/console.h"
#include "util/process.h"

namespace miner {

// Whether the pool (or node) answers, across every request of the clients it watches (the main
// thread's, and in --responsive mode the submission thread's). With `lines` on it prints one line
// when an outage begins and one when it ends. Thread-safe.
class PoolReachability {
 public:
  PoolReachability(Console& console, Clock& clock, bool lines) : console_(console), clock_(clock), lines_(lines) {}
  void exchange(bool answered);
  void result_lost();

  std::uint64_t answered() const;
  std::uint64_t requests() const;

 private:
  mutable std::mutex mutex_;
  Console& console_;
  Clock& clock_;
  const bool lines_;
  std::uint64_t answered_ = 0;
  std::uint64_t requests_ = 0;
  bool down_ = false;
  Clock::Instant down_since_{};
  std::uint64_t lost_ = 0;
};

// "2026-12-20T16:20:05Z" for wall nanoseconds since the epoch.
std::string utc_time_text(std::int64_t wall_nanos);

class ReachabilityClient final : public HttpClient {
 public:
  ReachabilityClient(HttpClient& inner, PoolReachability& reachability) : inner_(inner), reach_(reachability) {}
  Result<HttpResponse> get(const std::string& url) override;
  Result<HttpResponse> post_json(const std::string& url, const std::string& body) override;

 private:
  HttpClient& inner_;
  PoolReachability& reach_;
};

class StatsDevice final : public GrindDevice {
 public:
  StatsDevice(GrindDevice& inner, MinerStats& stats, Clock& clock) : inner_(inner), stats_(stats), clock_(clock) {}
  WaveResult grind(const Hash32& mining_input, const Hash32& target, std::uint64_t start_nonce, std::uint32_t iters,
                   std::uint32_t count, std::int32_t threads_per_block) override;
  // Counts the chains the wave ground; an aborted wave counts none, as in the hashrate.
  CountedWave grind_counted(const Hash32& mining_input, const Hash32& target, std::uint64_t start_nonce,
                            std::uint32_t iters, std::uint32_t count, std::int32_t threads_per_block,
                            const WaveLimits& limits) override;
  void raise_abort() override { inner_.raise_abort(); }
  void clear_abort() override { inner_.clear_abort(); }

 private:
  GrindDevice& inner_;
  MinerStats& stats_;
  Clock& clock_;
};

// Counts shares by answer and blocks by end. A block's end is read from what changed while it was
// sent: `accepted_blocks` grew (accepted), a request was answered (refused), or none was (failed).
class StatsResultSink final : public ResultSink {
 public:
  StatsResultSink(ResultSink& inner, std::function<std::size_t()> accepted_blocks, MinerStats& stats,
                  PoolReachability& reachability)
      : inner_(inner), accepted_blocks_(std::move(accepted_blocks)), stats_(stats), reach_(reachability) {}
  SubmitOutcome submit_share(const MiningJob& job, std::uint64_t nonce, const Hash32& hash) override;
  void submit_block(const MiningJob& job, std::uint64_t nonce, const Hash32& hash) override;

 private:
  ResultSink& inner_;
  std::function<std::size_t()> accepted_blocks_;
  MinerStats& stats_;
  PoolReachability& reach_;
};

// Records the temperature that each nvidia-smi temperature query gives.
class StatsCommandRunner final : public CommandRunner {
 public:
  StatsCommandRunner(CommandRunner& inner, MinerStats& stats) : inner_(inner), stats_(stats) {}
  Result<CommandOutput> run(const std::string& program, const std::vector<std::string>& args) override;

 private:
  CommandRunner& inner_;
  MinerStats& stats_;
};

// Fee time: from a fetch for the fee address to the next fetch for another one.
class StatsWorkSource final : public WorkSource {
 public:
  StatsWorkSource(WorkSource& inner, std::optional<std::string> fee_address, MinerStats& stats, Clock& clock)
      : inner_(inner), fee_address_(std::move(fee_address)), stats_(stats), clock_(clock) {}
  Result<FetchedWork> fetch(std::string_view address_text) override;

 private:
  WorkSource& inner_;
  std::optional<std::string> fee_address_;
  MinerStats& stats_;
  Clock& clock_;
  bool on_fee_ = false;
  Clock::Instant since_{};
};

}  // namespace miner
