// A rig's figures from its cards' figures: what its status lines and its stats API show as the
// rig's total.
#pragma once

#include <span>

#include "mining/stats.h"

namespace miner {

struct CardFigures {
  const MinerFigures& figures;
  bool current = true;  // false: the card's report is too old for its rates to count
};

// The counters summed over `cards` (a count stops at its type's top instead of wrapping), the
// rates over the current ones, the pool-side hashrate from the current cards' summed counts
// (summed_pool_side_rate), and the share of results lost from the summed results. The identity,
// the levels and the readings are left as a default MinerFigures has them.
MinerFigures figures_total(std::span<const CardFigures> cards);

}  // namespace miner
