// The stats API's paths: /metrics and /summary, each written afresh per request from the figures
// of the moment.
#pragma once

#include <functional>
#include <vector>

#include "app/stats_documents.h"
#include "app/stats_server.h"
#include "mining/stats.h"

namespace miner {

// Called on the API's connection threads, once per request.
using StatsSource = std::function<StatsView()>;

StatsServer::Routes stats_routes(StatsSource source, BuildInfo build);

}  // namespace miner
