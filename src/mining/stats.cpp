/*
 * Gathers the run's counters and latest readings under one mutex and derives the reported figures
 * from them. The event methods only add to or replace stored values; snapshot() copies these under
 * the lock and works out rates, fractions and the thermal state on the copy. summary_line()
 * formats such a copy and needs no lock. The device's hashrate is not stored here but read from an
 * atomic cell owned elsewhere, which must outlive this object.
 */
#include "mining/stats.h"

#include <chrono>
#include <cmath>
#include <cstdio>

namespace miner {

// 409 has to be tested before the 4xx range that contains it: 409 is Stale, 404 Client, 503 Server
// and 302 Other.
RefusalClass refusal_class(long status) {
  if (status == 409) return RefusalClass::Stale;
  if (status >= 400 && status < 500) return RefusalClass::Client;
  if (status >= 500 && status < 600) return RefusalClass::Server;
  return RefusalClass::Other;
}

MinerStats::MinerStats(Identity identity, Clock& clock, const std::atomic<std::uint64_t>& hashrate_cell)
    : identity_(std::move(identity)),
      clock_(clock),
      hashrate_cell_(hashrate_cell),
      started_(clock.now()),
      start_time_(static_cast<double>(clock.wall_nanos()) / 1e9) {}

void MinerStats::wave_done(std::uint64_t nonces, double seconds, const Hash32& share_target) {
  std::lock_guard lock(mutex_);
  ++figures_.waves;
  figures_.chains += nonces;
  figures_.last_wave_seconds = seconds;
  figures_.device_busy_seconds += seconds;
  // The work of one share at the target of the latest wave that did not fail; snapshot() uses it
  // for the pool-side rate.
  current_work_ = work_per_share(share_target);
}

// Counts as a wave and as busy time but adds no chains, and leaves current_work_ as the last
// successful wave set it.
void MinerStats::wave_failed(double seconds) {
  std::lock_guard lock(mutex_);
  ++figures_.waves;
  ++figures_.failed_waves;
  figures_.last_wave_seconds = seconds;
  figures_.device_busy_seconds += seconds;
}

void MinerStats::result_invalid() {
  std::lock_guard lock(mutex_);
  ++figures_.results_invalid;
}

void MinerStats::share_answered(long status, const Hash32& share_target) {
  const double now = static_cast<double>(clock_.wall_nanos()) / 1e9;
  std::lock_guard lock(mutex_);
  if (status >= 200 && status <= 299) {
    ++figures_.shares_accepted;
    // Credited at the target of the share's own job, which may differ from current_work_ if the
    // target changed while the share was on its way.
    figures_.accepted_work += work_per_share(share_target);
    figures_.last_accepted_share_time = now;
    return;
  }
  switch (refusal_class(status)) {
    case RefusalClass::Stale:
      ++figures_.shares_stale;
      break;
    case RefusalClass::Client:
      ++figures_.shares_refused_client;
      break;
    case RefusalClass::Server:
      ++figures_.shares_refused_server;
      break;
    case RefusalClass::Other:
      ++figures_.shares_refused_other;
      break;
  }
}

void MinerStats::share_unanswered() {
  std::lock_guard lock(mutex_);
  ++figures_.shares_failed;
}

void MinerStats::result_found(Kind kind) {
  std::lock_guard lock(mutex_);
  ++(kind == Kind::Block ? figures_.blocks_found : figures_.shares_found);
}

void MinerStats::result_sent(Kind kind) {
  std::lock_guard lock(mutex_);
  ++(kind == Kind::Block ? figures_.blocks_sent : figures_.shares_sent);
}

void MinerStats::result_given_up(Kind kind) {
  std::lock_guard lock(mutex_);
  ++(kind == Kind::Block ? figures_.blocks_given_up : figures_.shares_given_up);
}

void MinerStats::results_waiting(std::uint64_t shares, std::uint64_t blocks) {
  std::lock_guard lock(mutex_);
  // These are levels, not sums: each call replaces the previous numbers.
  figures_.shares_waiting = shares;
  figures_.blocks_waiting = blocks;
}

void MinerStats::results_kept(std::uint64_t kept, std::uint64_t qualifying) {
  std::lock_guard lock(mutex_);
  // With 4 kept of 6 qualifying, 3 are beyond the first and 2 were dropped. The comparisons also
  // keep the unsigned subtractions from wrapping when kept is 0 or exceeds qualifying.
  if (kept > 1) figures_.results_beyond_first += kept - 1;
  if (qualifying > kept) figures_.results_dropped += qualifying - kept;
}

void MinerStats::block_ended(BlockEnd end, const Hash32& share_target) {
  std::lock_guard lock(mutex_);
  if (end == BlockEnd::Accepted) {
    ++figures_.blocks_accepted;
    figures_.accepted_work += work_per_share(share_target);  // the pool credits a block as a share
  }
  if (end == BlockEnd::Refused) ++figures_.blocks_refused;
  if (end == BlockEnd::Failed) ++figures_.blocks_failed;
}

void MinerStats::thermal_paused(bool paused) {
  std::lock_guard lock(mutex_);
  paused_ = paused;
}

void MinerStats::pool_reachable(bool reachable) {
  std::lock_guard lock(mutex_);
  figures_.pool_reachable = reachable;
}

void MinerStats::temperature_read(std::optional<std::uint32_t> celsius) {
  std::lock_guard lock(mutex_);
  figures_.temperature = celsius;
}

// Replaces the previous reading as a whole, so a value the card no longer reports does not linger
// from an earlier one.
void MinerStats::telemetry_read(CardTelemetry t) {
  std::lock_guard lock(mutex_);
  figures_.gpu_name = std::move(t.name);
  figures_.gpu_uuid = std::move(t.uuid);
  figures_.power_watts = t.power_watts;
  figures_.power_limit_watts = t.power_limit_watts;
  figures_.sm_clock_mhz = t.sm_clock_mhz;
  figures_.memory_clock_mhz = t.memory_clock_mhz;
  figures_.fan_percent = t.fan_percent;
  figures_.utilization_percent = t.utilization_percent;
  figures_.throttle_reasons.reset();
  if (t.throttle_reasons) figures_.throttle_reasons = ThrottleReasons{*t.throttle_reasons};
}

void MinerStats::fee_seconds_added(double seconds) {
  std::lock_guard lock(mutex_);
  figures_.fee_seconds += seconds;
}

// Returns a copy whose counters belong to one moment, since they are copied under the lock. The
// order inside matters: the pool-side rate needs the uptime, and the energy figure needs the
// device rate, set before them.
MinerFigures MinerStats::snapshot() const {
  const double uptime = std::chrono::duration<double>(clock_.now() - started_).count();
  std::lock_guard lock(mutex_);
  MinerFigures f = figures_;
  f.gpu = identity_.gpu;
  f.worker = identity_.worker;
  f.kernel = identity_.kernel;
  f.wave = identity_.wave;
  // Relaxed is enough for a single number, but it is not synchronized with the counters copied
  // above.
  f.device_rate = hashrate_cell_.load(std::memory_order_relaxed);
  f.uptime_seconds = uptime > 0 ? uptime : 0;
  f.start_time = start_time_;
  f.share_work = current_work_;
  // Accepted blocks count beside accepted shares because block_ended() adds their work to
  // accepted_work too.
  f.pool_side = pool_side_rate(f.shares_accepted + f.blocks_accepted, f.accepted_work, f.uptime_seconds, current_work_);
  f.lost_fraction = lost_fraction(f);
  // Hashes per second over watts gives hashes per joule: 1000 H/s at 200 W is 5. Without a
  // positive power reading it stays unset, which also avoids a division by zero.
  if (f.power_watts && *f.power_watts > 0) f.hashes_per_joule = static_cast<double>(f.device_rate) / *f.power_watts;
  if (identity_.temp_max > 0) f.temperature_limit = identity_.temp_max;
  // A pause wins over the other states. After that a limit of 0 means disabled, and a missing
  // reading is unknown, not ok. With a limit of 80, a reading of 80 is hot and 79 is ok.
  if (paused_)
    f.thermal_state = "paused";
  else if (identity_.temp_max == 0)
    f.thermal_state = "disabled";
  else if (!f.temperature)
    f.thermal_state = "unknown";
  else
    f.thermal_state = *f.temperature >= identity_.temp_max ? "hot" : "ok";
  return f;
}

// The share of finished results that earned nothing. With 90 accepted, 5 refused, 3 failed and 2
// given up it is 10 / 100 = 0.1. Results still waiting are in neither sum, and with nothing
// finished the answer is 0 instead of a division by zero.
double lost_fraction(const MinerFigures& f) {
  const std::uint64_t given_up = f.shares_given_up + f.blocks_given_up;
  const std::uint64_t sent = f.shares_accepted + f.shares_refused() + f.shares_failed + f.blocks_accepted +
                             f.blocks_refused + f.blocks_failed + given_up;
  const std::uint64_t lost = f.shares_refused() + f.shares_failed + f.blocks_refused + f.blocks_failed + given_up;
  return sent > 0 ? static_cast<double>(lost) / static_cast<double>(sent) : 0.0;
}

namespace {

std::string whole(double value) {
  // Written as a negated comparison so that NaN, which compares false with everything, prints as 0
  // along with zero and negative values.
  if (!(value > 0)) return "0";
  if (value >= 1.8e19) return "18446744073709551615";
  return std::to_string(static_cast<std::uint64_t>(std::llround(value)));
}

}  // namespace

std::string summary_line(const MinerFigures& f) {
  char lost[32];
  // One decimal of a percentage: a fraction of 0.033 prints as 3.3%.
  std::snprintf(lost, sizeof lost, "%.1f%%", f.lost_fraction * 100.0);
  return "summary: uptime=" + whole(f.uptime_seconds) + "s chains=" + std::to_string(f.chains) +
         " shares accepted=" + std::to_string(f.shares_accepted) + " refused=" + std::to_string(f.shares_refused()) +
         " lost=" + lost + " blocks found=" + std::to_string(f.blocks_found) +
         " accepted=" + std::to_string(f.blocks_accepted) + " pool_side=" + whole(f.pool_side.rate) + " H/s (90% " +
         whole(f.pool_side.lower) + "-" + whole(f.pool_side.upper) + ")";
}

}  // namespace miner
