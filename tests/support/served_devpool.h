// A devpool service behind its real HTTP routes on a free loopback port, on the system clock,
// for the tests that talk to it over HTTP: its own client tests and the built miner's runs.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <thread>

#include "devpool.h"
#include "server_limits.h"
#include "support/shared_console.h"
#include "util/clock.h"

namespace miner::devpool {
class LimitedServer;
}

namespace miner::test {

// A devpool whose blocks need `block_bits` leading zero bits and whose shares `share_bits`, with
// its other settings as they come.
devpool::DevpoolConfig devpool_config(unsigned block_bits, unsigned share_bits);

class ServedDevpool {
 public:
  // Serves `config` with the key of `seed` and `domain`, on a server held to `limits`; listening
  // when the constructor returns, unless port() is 0.
  ServedDevpool(const devpool::DevpoolConfig& config, std::span<const std::uint8_t, 32> seed,
                std::span<const std::uint8_t, 17> domain, const devpool::ServerLimits& limits = {});
  // Releases held long-polls, then stops the server and joins its thread.
  ~ServedDevpool();
  ServedDevpool(const ServedDevpool&) = delete;
  ServedDevpool& operator=(const ServedDevpool&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>", no trailing slash.
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  devpool::Devpool& pool() { return *pool_; }
  // What the devpool printed so far, each line followed by a line feed.
  std::string lines() const { return console_.text(); }
  // Connections the server's threads are on now: each from when a thread takes it until it is closed.
  int connections_served() const { return *connections_served_; }

 private:
  SystemClock clock_;
  SharedConsole console_;
  std::unique_ptr<devpool::Devpool> pool_;
  std::unique_ptr<devpool::LimitedServer> server_;
  std::shared_ptr<std::atomic<int>> connections_served_ = std::make_shared<std::atomic<int>>(0);
  std::thread thread_;
  int port_ = 0;
};

}  // namespace miner::test
