// Slow clients and held long-polls leave the server's threads to everyone else.
#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "devpool_fixture.h"
#include "net/http.h"
#include "net/pool_client.h"
#include "support/raw_connection.h"
#include "support/served_devpool.h"

namespace miner::test {
namespace {

using namespace devpool;

using std::chrono::milliseconds;
using std::chrono::seconds;

// Far below the stalls these faults caused (21 s and 29 s), far above a loaded machine's answer.
constexpr milliseconds kPrompt{5'000};

std::unique_ptr<HttpClient> prompt_client() { return std::move(make_http_client({kPrompt, kFetchBodyLimit}).value()); }

// Other client addresses of this host, for more connections than one address may have.
const char* const kSources[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4"};

// Waits, for a while at most, until the server's threads are on `count` connections.
bool await_served(const ServedDevpool& served, int count) {
  const auto end = std::chrono::steady_clock::now() + seconds(10);
  while (served.connections_served() != count && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(milliseconds(5));
  return served.connections_served() == count;
}

// Connections that each send a byte of their request head every 100 ms, from a thread of its
// own, until the trickler is destroyed; none finishes its head.
class Trickler {
 public:
  Trickler() : thread_([this] { run(); }) {}
  ~Trickler() {
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

  // Opens one from `source` (nullptr: 127.0.0.1) and sends the start of its head; false when
  // either fails.
  bool open(int port, const char* source = nullptr) {
    auto c = std::make_unique<RawConnection>(port, source != nullptr ? source : "");
    const bool opened = c->connected() && c->send("GET /pool/work HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ");
    const std::lock_guard lock(mutex_);
    connections_.push_back(std::move(c));
    return opened;
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    while (!wake_.wait_for(lock, milliseconds(100), [this] { return stopping_; }))
      for (auto& c : connections_) c->send("a");
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::vector<std::unique_ptr<RawConnection>> connections_;
  std::thread thread_;
};

TEST(DevpoolCapacity, ClientsSendingTheirHeadersSlowlyLeaveRoomForOthers) {
  // Each of the three addresses stays within its connection limit, and no request is cut by
  // its deadline before the client below has asked.
  ServerLimits limits;
  limits.request_deadline = seconds(60);
  ServedDevpool served(test_config(1, 0), kSeed, kDomain, limits);
  ASSERT_GT(served.port(), 0);
  // 70 connections, each sending a byte of its header every 100 ms, never finishing it.
  constexpr int kSlow = 70;
  ASSERT_LT(kSlow / 3 + 1, static_cast<int>(limits.connections_per_address));
  Trickler slow;
  // Opened one at a time, each on a server thread of its own before the next comes: the server's
  // listen backlog is short, and a connection that overflows it may wait seconds to be taken on.
  bool opened = true;
  for (int i = 0; opened && i < kSlow; ++i)
    opened = slow.open(served.port(), kSources[i % 3]) && await_served(served, i + 1);
  const int held = served.connections_served();
  auto client = prompt_client();
  auto work = fetch_pool_work(*client, served.base(), kAddr, "rig1", kSigner);
  ASSERT_TRUE(opened);
  ASSERT_EQ(held, kSlow);  // every slow one held a server thread when the client below asked
  ASSERT_TRUE(work.ok()) << work.error().one_line();
  EXPECT_EQ(work->height, 1u);
}

TEST(DevpoolCapacity, ARequestSentTooSlowlyIsCutAtItsDeadline) {
  ServerLimits limits;
  limits.request_deadline = milliseconds(600);
  ServedDevpool served(test_config(1, 0), kSeed, kDomain, limits);
  ASSERT_GT(served.port(), 0);
  struct Case {
    const char* name;
    std::string sent_at_once;  // before the trickle
    std::string trickled;      // a byte every 100 ms: 4 s or more for all of it, far past the deadline
  };
  const Case cases[] = {
      {"the head", "", "GET /api/work HTTP/1.1\r\nX-Slow: aaaaaaaaaaaaaaaa\r\n\r\n"},
      {"the body", "POST /pool/heartbeat HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 40\r\n\r\n",
       std::string(40, ' ')},
      {"the second request kept alive", get_request("/api/work"),
       "GET /api/work HTTP/1.1\r\nX-Slow: aaaaaaaaaaaaaaaa\r\n\r\n"},
  };
  for (const Case& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    RawConnection conn(served.port());
    ASSERT_TRUE(conn.connected()) << c.name;
    if (!c.sent_at_once.empty()) {
      ASSERT_TRUE(conn.send(c.sent_at_once)) << c.name;
      if (c.sent_at_once.starts_with("GET")) {
        ASSERT_NE(conn.read_until_closed(kPrompt, true).bytes.find("HTTP/1.1 200"), std::string::npos) << c.name;
      }
    }
    std::size_t sent = 0;
    const RawConnection::Received r = conn.trickle(c.trickled, 1, milliseconds(100), sent);
    // Cut with no answer, or with the 400 of a body that could not be read, and closed.
    const bool closed = r.closed || conn.read_until_closed(kPrompt).closed;
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(closed) << c.name << ": " << r.bytes;
    EXPECT_LT(sent, c.trickled.size()) << c.name;
    EXPECT_EQ(r.bytes.find("HTTP/1.1 200"), std::string::npos) << c.name << ": " << r.bytes;
    EXPECT_GE(elapsed, limits.request_deadline) << c.name;  // the deadline counts from after the connect
    EXPECT_TRUE(await_served(served, 0)) << c.name;         // and the worker is free again
  }
}

// The deadline bounds the reading of a request, not the wait of a held one: a long-poll held
// past it is answered, and the next request on the connection has a deadline of its own.
TEST(DevpoolCapacity, ALongPollHeldPastTheRequestDeadlineIsAnswered) {
  DevpoolConfig config = test_config(1, 0);
  config.longpoll_hold = milliseconds(1'000);
  ServerLimits limits;
  limits.request_deadline = milliseconds(300);
  ServedDevpool served(config, kSeed, kDomain, limits);
  ASSERT_GT(served.port(), 0);
  RawConnection conn(served.port());
  ASSERT_TRUE(conn.connected());
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(conn.send(get_request("/pool/longpoll?height=1")));
  const RawConnection::Received held = conn.read_until_closed(kPrompt, true);
  EXPECT_GE(std::chrono::steady_clock::now() - start, config.longpoll_hold);
  EXPECT_NE(held.bytes.find("\r\n\r\n{\"height\":1}"), std::string::npos) << held.bytes;
  ASSERT_TRUE(conn.send(get_request("/api/work", "Connection: close\r\n")));
  const RawConnection::Received next = conn.read_until_closed(kPrompt);
  EXPECT_EQ(next.bytes.rfind("HTTP/1.1 200", 0), 0u) << next.bytes;
}

TEST(DevpoolCapacity, AnAddressPastItsConnectionLimitIsRefusedWhileOthersAreServed) {
  // One worker more than one address may have.
  ServerLimits limits;
  limits.threads = 4;
  limits.connections_per_address = 3;
  ServedDevpool served(test_config(1, 0), kSeed, kDomain, limits);
  ASSERT_GT(served.port(), 0);
  {
    Trickler slow;
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(slow.open(served.port(), kSources[0]));
      ASSERT_TRUE(await_served(served, i + 1));
    }
    // Past the limit, six at once: each has its whole request answered 503 unread, and is
    // closed at once, on the one worker left.
    std::vector<std::unique_ptr<RawConnection>> over;
    for (int i = 0; i < 6; ++i) {
      over.push_back(std::make_unique<RawConnection>(served.port(), kSources[0]));
      ASSERT_TRUE(over.back()->connected());
      over.back()->send(get_request("/api/work"));
    }
    for (auto& c : over) {
      const RawConnection::Received r = c->read_until_closed(kPrompt);
      EXPECT_EQ(r.bytes.rfind("HTTP/1.1 503 ", 0), 0u) << r.bytes;
      EXPECT_TRUE(r.closed);
    }
    // Another address is served meanwhile.
    auto client = prompt_client();
    auto work = fetch_pool_work(*client, served.base(), kAddr, "rig1", kSigner);
    ASSERT_TRUE(work.ok()) << work.error().one_line();
    EXPECT_EQ(work->height, 1u);
  }
  // Once the slow ones are gone, their address has its connections back.
  ASSERT_TRUE(await_served(served, 0));
  const auto again = RawConnection(served.port(), kSources[0]).exchange(get_request("/api/work"), kPrompt);
  EXPECT_EQ(again.bytes.rfind("HTTP/1.1 200", 0), 0u) << again.bytes;
}

TEST(DevpoolCapacity, LongPollsPastTheLimitAreAnsweredAtOnceAndSharesStillGetThrough) {
  DevpoolConfig config = test_config(1, 0);
  config.longpoll_hold = seconds(60);  // held until the tip moves, for this test's purposes
  ServedDevpool served(config, kSeed, kDomain);
  ASSERT_GT(served.port(), 0);
  const std::size_t limit = DevpoolConfig{}.longpoll_limit;
  const std::size_t extra = 6;

  // Opened one at a time, as in the test above: each held one on a server thread, each one past
  // the limit answered, before the next comes.
  std::vector<std::unique_ptr<RawConnection>> polls;
  for (std::size_t i = 0; i < limit + extra; ++i) {
    polls.push_back(std::make_unique<RawConnection>(served.port(), kSources[i % 3]));
    ASSERT_TRUE(polls.back()->connected());
    ASSERT_TRUE(
        polls.back()->send("GET /pool/longpoll?height=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
    if (i >= limit) {
      polls.back()->readable_within(kPrompt);
      continue;
    }
    ASSERT_TRUE(await_served(served, static_cast<int>(i) + 1));
  }

  // Shares and work are answered while the long-polls are held.
  const auto tip = served.pool().chain().tip();
  Batch b = tip->batch;
  b.extension = {4, pow_hash(tip->mining_input, 4, POW_ITERS)};
  auto client = prompt_client();
  auto share = client->post_json(served.base() + "/pool/share",
                                 submission_body(b, kAddr, sign_pool_address(kAddr, kSigner), "rig1"));
  ASSERT_TRUE(share.ok()) << share.error().one_line();
  EXPECT_EQ(share->status, 200);
  EXPECT_EQ(share->body, "accepted");

  // Those past the limit had their answer at once, the current tip as off-tip polls get; the
  // limit's worth are still held.
  std::vector<bool> done(polls.size(), false);
  std::size_t answered = 0;
  for (const auto end = std::chrono::steady_clock::now() + kPrompt;
       answered < extra && std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(milliseconds(10))) {
    for (std::size_t i = 0; i < polls.size(); ++i) {
      if (done[i] || !polls[i]->readable_within(milliseconds(0))) continue;
      const auto r = polls[i]->read_until_closed(kPrompt);
      EXPECT_NE(r.bytes.find("\r\n\r\n{\"height\":1}"), std::string::npos) << r.bytes;
      done[i] = true;
      ++answered;
    }
  }
  EXPECT_EQ(answered, extra);

  // A new tip releases the held ones.
  served.pool().chain().advance(0);
  std::size_t released = 0;
  for (std::size_t i = 0; i < polls.size(); ++i) {
    if (done[i]) continue;
    const auto r = polls[i]->read_until_closed(kPrompt);
    if (r.bytes.find("\r\n\r\n{\"height\":2}") != std::string::npos) ++released;
  }
  EXPECT_EQ(released, limit);
}

}  // namespace
}  // namespace miner::test
