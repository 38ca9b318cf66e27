// The stats API's paths: /metrics, /summary and the status page (/), each written afresh per
// request from the figures of the moment; and the sampling of the cards' history that the
// status page plots.
#pragma once

#include <functional>
#include <vector>

#include "app/card_history.h"
#include "app/stats_documents.h"
#include "app/stats_server.h"
#include "mining/stats.h"
#include "util/clock.h"

namespace miner {

// Called on the API's loop thread, once per request and once per history period.
using StatsSource = std::function<StatsView()>;

// What a StatsServer is started with.
struct StatsService {
  StatsServer::Routes routes;
  StatsTick tick;  // takes the history's points from `source`
};

// The routes, and a tick every `history_period` that samples the cards' history (one
// CardHistory on `clock`, which the routes and the tick share; both run on the server's loop
// thread, which alone touches it).
StatsService stats_service(StatsSource source, BuildInfo build, Clock& clock,
                           Clock::Duration history_period = kHistoryPeriod);

}  // namespace miner
