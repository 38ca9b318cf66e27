#include "app/stats_routes.h"

#include <utility>

namespace miner {

StatsServer::Routes stats_routes(StatsSource source, BuildInfo build) {
  StatsServer::Routes routes;
  routes["/metrics"] = [source, build] {
    const StatsView view = source();
    return StatsDocument{"text/plain; version=0.0.4; charset=utf-8", metrics_text(view, build)};
  };
  routes["/summary"] = [source = std::move(source), build = std::move(build)] {
    const StatsView view = source();
    return StatsDocument{"application/json", summary_json(view, build)};
  };
  return routes;
}

}  // namespace miner
