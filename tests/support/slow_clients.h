// Clients that hold a server's places by sending their request heads slowly: each sends a request
// line, then one header line every `interval`, and connects afresh as soon as the server ends its
// connection. They run on a thread of their own, from start to destruction.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace miner::test {

class SlowClients {
 public:
  // `count` clients on 127.0.0.1:port, from the local address `source` (empty: the system's choice).
  SlowClients(int port, unsigned count, std::string source = "",
              std::chrono::milliseconds interval = std::chrono::milliseconds(100));
  ~SlowClients();
  SlowClients(const SlowClients&) = delete;
  SlowClients& operator=(const SlowClients&) = delete;

  // Connections made so far, and how many of them the server has ended.
  unsigned connections() const { return connections_.load(); }
  unsigned cut() const { return cut_.load(); }

 private:
  void run();

  const int port_;
  const unsigned count_;
  const std::string source_;
  const std::chrono::milliseconds interval_;
  std::atomic<bool> stop_{false};
  std::atomic<unsigned> connections_{0};
  std::atomic<unsigned> cut_{0};
  std::thread thread_;  // last: starts once the rest is set up
};

}  // namespace miner::test
