// The stats API under clients that send their request heads slowly and connect afresh when cut:
// they hold places only until their head deadline, so the requests of others are still answered.
#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "app/stats_server.h"
#include "support/raw_connection.h"
#include "support/slow_clients.h"

namespace miner::test {
namespace {

using std::chrono::milliseconds;

std::string status_line(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

std::unique_ptr<StatsServer> serve(const std::string& token, const StatsServerLimits& limits) {
  StatsServer::Routes routes;
  routes["/summary"] = [] { return StatsDocument{"application/json", "{}"}; };
  auto server = StatsServer::start({"127.0.0.1", 0}, token, std::move(routes), limits);
  EXPECT_TRUE(server) << server.error().one_line();
  return server ? std::move(server.value()) : nullptr;
}

// The status line of the answer to a GET of /summary sent from `source`.
std::string get_from(const std::string& source, int port, const std::string& headers = "") {
  RawConnection connection(port, source);
  if (!connection.connected()) return "connect failed";
  connection.send(get_request("/summary", headers));
  return status_line(connection.read_until_closed(std::chrono::seconds(10), true).bytes);
}

void wait_for_connections(const SlowClients& clients, unsigned count) {
  for (int i = 0; i < 500 && clients.connections() < count; ++i) std::this_thread::sleep_for(milliseconds(10));
  ASSERT_GE(clients.connections(), count);
}

TEST(StatsSlowClientsTest, EightSlowClientsDoNotDenyTheApiWithOrWithoutAToken) {
  StatsServerLimits limits;
  limits.head_timeout_ms = 500;
  const auto open = serve("", limits);
  const auto guarded = serve("s3cret-token", limits);
  ASSERT_TRUE(open && guarded);
  SlowClients on_open(open->port(), 8), on_guarded(guarded->port(), 8);
  wait_for_connections(on_open, 8);
  wait_for_connections(on_guarded, 8);
  // Over two head deadlines and more, so that the slow clients are cut and come back meanwhile.
  for (int i = 0; i < 12; ++i) {
    EXPECT_EQ(get_from("127.0.0.1", open->port()), "HTTP/1.1 200 OK") << i;
    EXPECT_EQ(get_from("127.0.0.1", guarded->port(), "Authorization: Bearer s3cret-token\r\n"), "HTTP/1.1 200 OK") << i;
    std::this_thread::sleep_for(milliseconds(100));
  }
  EXPECT_GT(on_open.cut(), 0u);
  EXPECT_GT(on_guarded.cut(), 0u);
}

TEST(StatsSlowClientsTest, OneAddressGets503BeyondItsShareWhileOthersAreServed) {
  StatsServerLimits limits;  // 16 places per address
  limits.head_timeout_ms = 10'000;
  const auto server = serve("", limits);
  ASSERT_TRUE(server);
  std::vector<std::unique_ptr<RawConnection>> held;
  for (unsigned i = 0; i < limits.max_per_address; ++i) {
    held.push_back(std::make_unique<RawConnection>(server->port(), "127.0.0.2"));
    ASSERT_TRUE(held.back()->connected() && held.back()->send("GET /summary HTTP/1.1\r\n"));
  }
  // Connections are taken in the order they came, so the held ones are in when this one is.
  EXPECT_EQ(get_from("127.0.0.2", server->port()), "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(get_from("127.0.0.3", server->port()), "HTTP/1.1 200 OK");
  EXPECT_EQ(get_from("127.0.0.1", server->port()), "HTTP/1.1 200 OK");
  // The address has its places back once its connections end (as the server learns of each).
  held.clear();
  std::string again;
  for (int attempt = 0; attempt < 200 && again != "HTTP/1.1 200 OK"; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(milliseconds(10));
    again = get_from("127.0.0.2", server->port());
  }
  EXPECT_EQ(again, "HTTP/1.1 200 OK");
}

TEST(StatsSlowClientsTest, WithEveryPlaceTakenARequestWaitsItsTurnAndIsAnswered) {
  StatsServerLimits limits;
  limits.max_connections = 4;
  limits.max_per_address = 3;
  limits.head_timeout_ms = 500;
  const auto server = serve("", limits);
  ASSERT_TRUE(server);
  // Every place held by slow clients, two of them from the address the requests come from.
  SlowClients shared(server->port(), 2, "127.0.0.1"), other(server->port(), 2, "127.0.0.2");
  wait_for_connections(shared, 2);
  wait_for_connections(other, 2);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(get_from("127.0.0.1", server->port()), "HTTP/1.1 200 OK") << i;
  // A place freed only by a slow client's cut (which its client learns of a little later).
  for (int i = 0; i < 200 && shared.cut() + other.cut() == 0; ++i) std::this_thread::sleep_for(milliseconds(10));
  EXPECT_GT(shared.cut() + other.cut(), 0u);
}

}  // namespace
}  // namespace miner::test
