/*
 * Runs all the slow clients in one thread's loop: each pass visits every client in turn to open,
 * feed or drop its connection, then sleeps 5 ms. The counters are atomic because other threads may
 * read them meanwhile.
 */
#include "support/slow_clients.h"

#include <memory>
#include <vector>

#include "support/raw_connection.h"

namespace miner::test {

SlowClients::SlowClients(int port, unsigned count, std::string source, std::chrono::milliseconds interval)
    : port_(port), count_(count), source_(std::move(source)), interval_(interval), thread_([this] { run(); }) {}

SlowClients::~SlowClients() {
  stop_ = true;
  thread_.join();
}

void SlowClients::run() {
  using Clock = std::chrono::steady_clock;
  struct Client {
    std::unique_ptr<RawConnection> connection;
    Clock::time_point next_line;
    unsigned lines = 0;
  };
  std::vector<Client> clients(count_);
  while (!stop_) {
    const auto now = Clock::now();
    for (Client& c : clients) {
      // A failed connect or first send leaves the pointer null, so the next pass tries again and
      // neither counter moves.
      if (!c.connection) {
        c.connection = std::make_unique<RawConnection>(port_, source_);
        if (!c.connection->connected() || !c.connection->send("GET /summary HTTP/1.1\r\n")) {
          c.connection.reset();
          continue;
        }
        ++connections_;
        c.next_line = now + interval_;
        c.lines = 0;
        continue;
      }
      bool ended = false;
      if (c.connection->readable_within(std::chrono::milliseconds(0)))
        ended = c.connection->read_until_closed(std::chrono::milliseconds(1)).closed;
      if (!ended && now >= c.next_line) {
        // The names run X-Slow-0, X-Slow-1 and so on. The blank line that would end the head is
        // never sent.
        ended = !c.connection->send("X-Slow-" + std::to_string(c.lines++) + ": 1\r\n");
        c.next_line = now + interval_;
      }
      if (ended) {
        ++cut_;
        c.connection.reset();
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace miner::test
