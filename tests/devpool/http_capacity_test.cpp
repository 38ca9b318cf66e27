// Slow clients and held long-polls leave the server's threads to everyone else.
#include <gtest/gtest.h>

#include <atomic>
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

TEST(DevpoolCapacity, ClientsSendingTheirHeadersSlowlyLeaveRoomForOthers) {
  ServedDevpool served(test_config(1, 0), kSeed, kDomain);
  ASSERT_GT(served.port(), 0);
  // 70 connections, each sending a byte of its header every 200 ms, never finishing it.
  constexpr int kSlow = 70;
  std::mutex mutex;
  std::vector<std::unique_ptr<RawConnection>> slow;
  std::atomic<bool> trickling{true};
  std::thread trickler([&] {
    while (trickling) {
      {
        const std::lock_guard lock(mutex);
        for (auto& c : slow) c->send("a");
      }
      std::this_thread::sleep_for(milliseconds(200));
    }
  });
  // Opened one at a time, each on a server thread of its own before the next comes: the server's
  // listen backlog is short, and a connection that overflows it may wait seconds to be taken on.
  bool opened = true;
  for (int i = 0; opened && i < kSlow; ++i) {
    auto c = std::make_unique<RawConnection>(served.port());
    opened = c->connected() && c->send("GET /pool/work HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ");
    {
      const std::lock_guard lock(mutex);
      slow.push_back(std::move(c));
    }
    const auto deadline = std::chrono::steady_clock::now() + seconds(10);
    while (opened && served.connections_served() <= i && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(milliseconds(5));
  }
  const int held = served.connections_served();
  auto client = prompt_client();
  auto work = fetch_pool_work(*client, served.base(), kAddr, "rig1", kSigner);
  trickling = false;
  trickler.join();
  ASSERT_TRUE(opened);
  ASSERT_EQ(held, kSlow);  // every slow one held a server thread when the client below asked
  ASSERT_TRUE(work.ok()) << work.error().one_line();
  EXPECT_EQ(work->height, 1u);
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
    polls.push_back(std::make_unique<RawConnection>(served.port()));
    ASSERT_TRUE(polls.back()->connected());
    ASSERT_TRUE(
        polls.back()->send("GET /pool/longpoll?height=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
    if (i >= limit) {
      polls.back()->readable_within(kPrompt);
      continue;
    }
    const auto deadline = std::chrono::steady_clock::now() + seconds(10);
    while (served.connections_served() <= static_cast<int>(i) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(milliseconds(5));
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
