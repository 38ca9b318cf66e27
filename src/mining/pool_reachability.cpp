/*
 * Tracks outages as a two-state switch under one mutex: the first unanswered request opens an
 * outage, the next answered one closes it, and repeats of either change nothing.
 */
#include "mining/pool_reachability.h"

#include <chrono>
#include <ctime>

namespace miner {

// The division drops the fraction: 1'500'000'000 gives 1970-01-01T00:00:01Z.
std::string utc_time_text(std::int64_t wall_nanos) {
  const std::time_t secs = static_cast<std::time_t>(wall_nanos / 1'000'000'000);
  std::tm parts{};
  gmtime_r(&secs, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

bool PoolReachability::exchange(bool answered) {
  const std::lock_guard lock(mutex_);
  if (!answered && !down_) {
    down_ = true;
    down_since_ = clock_.now();
    lost_ = 0;
    if (lines_)
      console_.out("pool unreachable since " + utc_time_text(clock_.wall_nanos()) + ": results are being lost");
  } else if (answered && down_) {
    down_ = false;
    const double down_for = std::chrono::duration<double>(clock_.now() - down_since_).count();
    // Cut to whole seconds; a clock that went back counts as 0, since a negative double can't be
    // converted to unsigned.
    const auto secs = static_cast<std::uint64_t>(down_for > 0 ? down_for : 0);
    if (lines_)
      console_.out("pool reachable again after " + std::to_string(secs) + "s, " + std::to_string(lost_) +
                   " results lost");
  }
  return !down_;
}

void PoolReachability::result_lost() {
  const std::lock_guard lock(mutex_);
  // Counts only once exchange(false) has opened the outage, so that call has to come first.
  if (down_) ++lost_;
}

}  // namespace miner
