// A small read-only HTTP server for the stats API: GET on a fixed set of paths, an optional bearer
// token, a bounded request head and bounded connections. Each connection gets one answer and is
// closed.
//
// One thread of the server's own does all its socket I/O: an event loop that polls the listening
// socket and every connection, all non-blocking, so a client that sends its head slowly ties up
// no thread, only one of the places StatsServerLimits counts, and only until its head deadline
// (counted from the accept). The routes run on that thread as well: they copy a snapshot of the
// figures and write a small document from it, which takes far less than a client's round trip.
//
// Places: at most max_connections connections are open at once. At that limit the server stops
// accepting and further connections wait in the kernel's listen backlog, to be taken in the order
// they came as places free; so under a flood of slow clients a well-behaved request waits its turn
// (about one head deadline for every max_connections connections ahead of it) and is answered,
// instead of being refused. One client address may hold
// at most max_per_address places; a connection beyond that gets 503 at once and is closed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "app/api_bind.h"
#include "app/stats_request_head.h"
#include "app/stats_server_limits.h"
#include "util/error.h"

namespace miner {

struct StatsDocument {
  std::string content_type;
  std::string body;
  std::string headers = {};  // further header lines of the answer, each ending in CRLF
};

// Work the server's loop thread does every `period` besides answering (the first time at once),
// between connections' steps: quick, as a route is. No period or no work: none.
struct StatsTick {
  std::chrono::steady_clock::duration period{};
  std::function<void()> run;
};

class StatsServer {
 public:
  // Each route makes its document afresh per request, on the server's loop thread: it must be
  // quick and must not wait for anything slow.
  using Routes = std::map<std::string, std::function<StatsDocument()>>;

  // Listens on `bind` (port 0: any free port) and serves from its loop thread. An empty `token`
  // asks for none.
  static Result<std::unique_ptr<StatsServer>> start(const ApiBind& bind, std::string token, Routes routes,
                                                    StatsServerLimits limits = {}, StatsTick tick = {});
  ~StatsServer();  // stops the loop and joins it; the connections still open are closed
  StatsServer(const StatsServer&) = delete;
  StatsServer& operator=(const StatsServer&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  StatsServer(int listen_fd, int stop_read, int stop_write, std::uint16_t port, std::string token, Routes routes,
              StatsServerLimits limits, StatsTick tick);
  void loop();
  std::string answer(const RequestHeadReader& request) const;

  const int listen_fd_, stop_read_, stop_write_;
  const std::uint16_t port_;
  const std::string token_;
  const Routes routes_;
  const StatsServerLimits limits_;
  const StatsTick tick_;
  std::thread loop_;  // started by start(), joined by the destructor
};

}  // namespace miner
