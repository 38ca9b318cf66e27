/*
 * Keeps one ring of points per card, all sharing one write position and one fill count, so the
 * same index means the same period in every ring. sample() turns the clock into a period number,
 * fills skipped periods with empty points, then writes the current one; points() unrolls a ring
 * from its oldest entry.
 */
#include "app/card_history.h"

#include <algorithm>

namespace miner {

// Both are raised to at least 1 because sample() divides by the period and the ring positions are
// taken modulo the capacity.
CardHistory::CardHistory(Clock& clock, Clock::Duration period, std::size_t capacity)
    : clock_(clock), period_(std::max(period, Clock::Duration(1))), capacity_(std::max<std::size_t>(capacity, 1)) {}

Clock::Instant CardHistory::next_due() const {
  if (!start_) return clock_.now();
  return *start_ + period_ * (last_period_ + 1);
}

bool CardHistory::sample(const StatsView& view) {
  const Clock::Instant now = clock_.now();
  if (!start_) start_ = now;
  // A clock reading before the start counts as period 0, which is not taken twice.
  const std::int64_t period = now < *start_ ? 0 : (now - *start_) / period_;
  if (period <= last_period_) return false;

  // Gaps for the periods missed, never more than the rings hold.
  const auto missed = static_cast<std::uint64_t>(period - last_period_ - 1);
  // With period 3 sampled last and period 7 now, periods 4 to 6 become three gaps. More gaps than
  // the capacity would only overwrite each other.
  const std::size_t gaps = static_cast<std::size_t>(std::min<std::uint64_t>(missed, capacity_));
  last_period_ = period;
  // A new card's ring starts full of empty points, which stand as its gaps for earlier periods.
  // Rings are never removed when a view has fewer cards.
  if (rings_.size() < view.figures.size()) rings_.resize(view.figures.size(), std::vector<HistoryPoint>(capacity_));
  for (std::size_t g = 0; g < gaps; ++g) {
    for (std::size_t c = 0; c < rings_.size(); ++c) push(c, {});
    advance();
  }
  for (std::size_t c = 0; c < rings_.size(); ++c) {
    HistoryPoint point;
    const bool stale = c < view.children.size() && view.children[c].stale;
    if (c < view.figures.size() && !stale) {
      const MinerFigures& f = view.figures[c];
      point.rate = static_cast<double>(f.device_rate);
      if (f.temperature) point.temperature = static_cast<double>(*f.temperature);
    }
    // Pushed even when empty: every ring must be written before the shared position advances, or
    // an old point would stay in this slot.
    push(c, point);
  }
  advance();
  return true;
}

void CardHistory::push(std::size_t card, HistoryPoint point) { rings_[card][next_] = point; }

void CardHistory::advance() {
  next_ = (next_ + 1) % capacity_;
  kept_ = std::min(kept_ + 1, capacity_);
}

std::vector<HistoryPoint> CardHistory::points(std::size_t card) const {
  std::vector<HistoryPoint> out;
  if (card >= rings_.size()) return out;
  out.reserve(kept_);
  // Adding the capacity first keeps the unsigned subtraction from wrapping: with capacity 360,
  // next 5 and 360 kept, the oldest is at 5; with 5 kept, at 0.
  const std::size_t oldest = (next_ + capacity_ - kept_) % capacity_;
  for (std::size_t i = 0; i < kept_; ++i) out.push_back(rings_[card][(oldest + i) % capacity_]);
  return out;
}

}  // namespace miner
