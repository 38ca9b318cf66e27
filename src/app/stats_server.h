// A small read-only HTTP server for the stats API: GET on a fixed set of paths, an optional bearer
// token, a bounded request head and a bounded number of connections. Each connection gets one
// answer and is closed.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "app/api_bind.h"
#include "util/error.h"

namespace miner {

struct StatsDocument {
  std::string content_type;
  std::string body;
};

struct StatsServerLimits {
  std::size_t max_request_head = 8 * 1024;  // request line and headers together
  unsigned max_connections = 8;             // served at once; more get 503
  int read_timeout_ms = 2000;               // for the whole request head
};

class StatsServer {
 public:
  // Each route makes its document afresh per request, on the connection's thread.
  using Routes = std::map<std::string, std::function<StatsDocument()>>;

  // Listens on `bind` (port 0: any free port) and serves from a thread of its own. An empty
  // `token` asks for none.
  static Result<std::unique_ptr<StatsServer>> start(const ApiBind& bind, std::string token, Routes routes,
                                                    StatsServerLimits limits = {});
  ~StatsServer();  // stops listening and waits for the connections being served
  StatsServer(const StatsServer&) = delete;
  StatsServer& operator=(const StatsServer&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  StatsServer(int listen_fd, int stop_read, int stop_write, std::uint16_t port, std::string token, Routes routes,
              StatsServerLimits limits);
  void accept_loop();
  void serve(int fd);
  std::string answer(const std::string& head) const;

  const int listen_fd_, stop_read_, stop_write_;
  const std::uint16_t port_;
  const std::string token_;
  const Routes routes_;
  const StatsServerLimits limits_;
  // A connection's thread: started by the acceptor, which joins it once it is done; the destructor
  // joins those left.
  struct Connection {
    std::thread thread;
    bool done = false;  // guarded by mutex_
  };
  std::mutex mutex_;
  std::condition_variable idle_;
  unsigned active_ = 0;
  std::list<Connection> connections_;  // guarded by mutex_
  std::thread acceptor_;
};

// Equal texts, in a time that depends on `expected`'s length only.
bool constant_time_equal(std::string_view given, std::string_view expected);

}  // namespace miner
