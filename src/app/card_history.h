// The last hour of each card's device rate and temperature for the status page: one point per
// period, a fixed number of points per card, the oldest overwritten. A point is taken from the
// same view the documents are written from; a stale card's point, or a figure not read, is a gap.
//
// Not thread-safe: the stats server's loop thread samples it and reads it (the status page).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "app/stats_documents.h"
#include "util/clock.h"

namespace miner {

inline constexpr Clock::Duration kHistoryPeriod = std::chrono::seconds(10);
inline constexpr std::size_t kHistoryPoints = 360;  // an hour at kHistoryPeriod

struct HistoryPoint {
  std::optional<double> rate;         // H/s
  std::optional<double> temperature;  // degrees C
  bool operator==(const HistoryPoint&) const = default;
};

class CardHistory {
 public:
  // Reads `clock` on each sample; the first sample begins period 0.
  explicit CardHistory(Clock& clock, Clock::Duration period = kHistoryPeriod, std::size_t capacity = kHistoryPoints);

  // Takes one point per card of `view` when a period has begun since the last point; the periods
  // that went by without one are gaps. False when this period has its point already.
  bool sample(const StatsView& view);
  // When the next period begins; the clock's now before the first sample.
  Clock::Instant next_due() const;

  Clock::Duration period() const { return period_; }
  std::size_t capacity() const { return capacity_; }
  std::size_t cards() const { return rings_.size(); }
  // The points kept for `card`, oldest first: as many for every card, at most capacity(); a card
  // seen later than the others has gaps for the periods before it.
  std::vector<HistoryPoint> points(std::size_t card) const;

 private:
  void push(std::size_t card, HistoryPoint point);
  void advance();

  Clock& clock_;
  const Clock::Duration period_;
  const std::size_t capacity_;
  std::optional<Clock::Instant> start_;
  std::int64_t last_period_ = -1;
  std::vector<std::vector<HistoryPoint>> rings_;  // each of capacity_ points, allocated once
  std::size_t next_ = 0;                          // where the next point goes in every ring
  std::size_t kept_ = 0;
};

}  // namespace miner
