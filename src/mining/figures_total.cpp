/*
 * Adds the cards up in one pass, then derives two figures from the sums.
 */
#include "mining/figures_total.h"

#include <vector>

#include "mining/figures_table.h"

namespace miner {

MinerFigures figures_total(std::span<const CardFigures> cards) {
  MinerFigures total;
  std::vector<PoolSideCounts> counts;
  for (const CardFigures& card : cards) {
    const MinerFigures& f = card.figures;
    figures::add_to_total(total, f, card.current);
    if (card.current)
      counts.push_back({f.shares_accepted + f.blocks_accepted, f.accepted_work, f.uptime_seconds, f.share_work});
  }
  // Replaces the pool-side rates add_to_total summed, since interval ends do not add up.
  total.pool_side = summed_pool_side_rate(counts);
  total.lost_fraction = lost_fraction(total);
  return total;
}

}  // namespace miner
