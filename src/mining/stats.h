// The run's figures for the stats API and the summary lines: what the loops did, recorded through
// a few calls, and read as one consistent snapshot from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "core/types.h"
#include "mining/nvml_telemetry.h"
#include "mining/pool_side_rate.h"
#include "util/clock.h"

namespace miner {

// How the pool answered a share that it did not accept.
enum class RefusalClass { Stale, Client, Server, Other };  // 409, other 4xx, 5xx, anything else
RefusalClass refusal_class(long status);

// The card's throttle reasons: the management library's bit mask, shown with its names in /summary.
struct ThrottleReasons {
  std::uint64_t mask = 0;
};

struct MinerFigures {
  // identity
  std::uint32_t gpu = 0;
  std::string worker;
  std::string kernel;
  std::uint32_t wave = 0;
  // device
  std::uint64_t device_rate = 0;  // the last hashrate line's figure, H/s
  std::uint64_t chains = 0;       // nonces of every wave that completed
  std::uint64_t waves = 0;        // completed and failed
  std::uint64_t failed_waves = 0;
  double last_wave_seconds = 0;
  double device_busy_seconds = 0;          // the waves' own time, completed or failed
  std::uint64_t results_invalid = 0;       // --verify-results: results whose hash the CPU did not confirm
  std::uint64_t results_beyond_first = 0;  // results a wave kept besides its first (--responsive)
  std::uint64_t results_dropped = 0;       // qualifying nonces beyond the results a wave keeps
  // shares
  std::uint64_t shares_accepted = 0;
  std::uint64_t shares_stale = 0;
  std::uint64_t shares_refused_client = 0;
  std::uint64_t shares_refused_server = 0;
  std::uint64_t shares_refused_other = 0;
  std::uint64_t shares_failed = 0;  // no answer
  std::uint64_t shares_found = 0;
  std::uint64_t shares_sent = 0;                   // whose sending ended: answered, or not and not tried again
  std::uint64_t shares_given_up = 0;               // never answered, and no longer tried
  std::uint64_t shares_waiting = 0;                // queued or being sent (--responsive)
  std::optional<double> last_accepted_share_time;  // wall seconds since the epoch
  double accepted_work = 0;  // 2^256/share target of each accepted share and block: expected hashes
  // blocks
  std::uint64_t blocks_found = 0;
  std::uint64_t blocks_accepted = 0;
  std::uint64_t blocks_refused = 0;
  std::uint64_t blocks_failed = 0;
  std::uint64_t blocks_sent = 0;
  std::uint64_t blocks_given_up = 0;
  std::uint64_t blocks_waiting = 0;
  // the pool's view
  PoolSideRate pool_side;    // from accepted shares and blocks: each met the share target
  double share_work = 0;     // 2^256/target of the share target last ground (not in the documents)
  double lost_fraction = 0;  // results refused (stale included), unanswered or given up, of all sent or given up
  // card and run
  std::optional<std::uint32_t> temperature;
  std::optional<std::uint32_t> temperature_limit;  // --temp-max; absent while the guard is disabled (0)
  std::string thermal_state;   // "disabled" (no limit), "unknown" (no reading), "ok", "hot" or "paused"
  bool pool_reachable = true;  // false from a request the pool (or node) left unanswered until one it answers
  // the card's telemetry (the stats API's reader); absent without the library or a reading of it
  std::string gpu_name;  // empty when unknown
  std::string gpu_uuid;
  std::optional<double> power_watts;
  std::optional<double> power_limit_watts;
  std::optional<std::uint32_t> sm_clock_mhz;
  std::optional<std::uint32_t> memory_clock_mhz;
  std::optional<std::uint32_t> fan_percent;
  std::optional<std::uint32_t> utilization_percent;
  std::optional<ThrottleReasons> throttle_reasons;
  std::optional<double> hashes_per_joule;  // device_rate / power_watts
  double fee_seconds = 0;
  double uptime_seconds = 0;
  double start_time = 0;  // wall seconds since the epoch

  std::uint64_t shares_refused() const {
    return shares_stale + shares_refused_client + shares_refused_server + shares_refused_other;
  }
};

// Written through the record calls (by the run's events, from the threads that have the facts),
// read by any thread through snapshot().
class MinerStats {
 public:
  struct Identity {
    std::uint32_t gpu = 0;
    std::string worker;
    std::string kernel;
    std::uint32_t wave = 0;
    std::uint32_t temp_max = 0;
  };
  // `hashrate_cell` holds the last hashrate line's figure; it outlives this.
  MinerStats(Identity identity, Clock& clock, const std::atomic<std::uint64_t>& hashrate_cell);

  void wave_done(std::uint64_t nonces, double seconds, const Hash32& share_target);
  void wave_failed(double seconds);
  // With a response, of any status; an accepted share adds the work of `share_target`, its job's.
  void share_answered(long status, const Hash32& share_target);
  void share_unanswered();
  enum class Kind { Share, Block };
  void result_found(Kind kind);
  void result_sent(Kind kind);  // its sending ended, answered or not
  void result_given_up(Kind kind);
  void results_waiting(std::uint64_t shares, std::uint64_t blocks);
  // A collecting wave kept `kept` of the `qualifying` nonces that met its target.
  void results_kept(std::uint64_t kept, std::uint64_t qualifying);
  enum class BlockEnd { Accepted, Refused, Failed };
  // An accepted block also met `share_target`, its job's, and adds its work as a share does.
  void block_ended(BlockEnd end, const Hash32& share_target);
  // A --temp-resume pause holds the card (true) or has let it go (false).
  void thermal_paused(bool paused);
  // Whether the pool (or node) answers, as the run's reachability knows it.
  void pool_reachable(bool reachable);
  void temperature_read(std::optional<std::uint32_t> celsius);
  void telemetry_read(CardTelemetry telemetry);
  void fee_seconds_added(double seconds);
  void result_invalid();  // from any thread

  MinerFigures snapshot() const;

 private:
  const Identity identity_;
  Clock& clock_;
  const std::atomic<std::uint64_t>& hashrate_cell_;
  const Clock::Instant started_;
  const double start_time_;

  mutable std::mutex mutex_;
  MinerFigures figures_;     // counters; the derived members are filled by snapshot()
  double current_work_ = 0;  // 2^256/target of the share target last ground
  bool paused_ = false;
};

// Results refused (stale included) or unanswered, of all results sent; 0 before any was sent.
double lost_fraction(const MinerFigures& figures);

// "summary: uptime=... chains=... shares accepted=... refused=... lost=...% blocks found=...
// accepted=... pool_side=... H/s (90% LOW-HIGH)"
std::string summary_line(const MinerFigures& figures);

}  // namespace miner
