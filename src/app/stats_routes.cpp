/*
 * Ties the stats paths and the history tick to one source of figures, through closures that own
 * what they use and outlive the call that makes them.
 */
#include "app/stats_routes.h"

#include <memory>
#include <utility>

#include "app/stats_http.h"
#include "app/status_page.h"

namespace miner {

StatsService stats_service(StatsSource source, BuildInfo build, Clock& clock, Clock::Duration history_period) {
  // Shared ownership keeps this one history alive in both the page's route and the tick after the
  // function returns.
  auto history = std::make_shared<CardHistory>(clock, history_period);
  StatsService service;
  service.routes["/metrics"] = [source, build] {
    const StatsView view = source();
    return StatsDocument{"text/plain; version=0.0.4; charset=utf-8", metrics_text(view, build)};
  };
  service.routes["/summary"] = [source, build] {
    const StatsView view = source();
    return StatsDocument{"application/json", summary_json(view, build)};
  };
  service.routes[std::string(kStatusPagePath)] = [source, build, history] {
    const StatsView view = source();
    return StatsDocument{"text/html; charset=utf-8", status_page_html(view, *history, build), kStatusPageHeaders};
  };
  service.tick.period = history_period;
  // Moved only here, after every route has taken its copy.
  service.tick.run = [source = std::move(source), history] { history->sample(source()); };
  return service;
}

}  // namespace miner
