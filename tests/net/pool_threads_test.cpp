#include "net/pool_threads.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "support/fake_http.h"

namespace miner::test {
namespace {

using namespace std::chrono_literals;
using Reply = FakeHttpClient::Reply;

const std::array<std::uint8_t, 32> kSeed{1, 2, 3};
const std::array<std::uint8_t, 17> kDomain{'C', 'O', 'R', 'V', 'A', 'N', 'E', '_', 'P',
                                           'O', 'O', 'L', '_', 'S', 'I', 'G', '1'};
const PoolSigner kSigner{kSeed, kDomain};
const std::string kAddress = "94ef9f6b76aa719aa039b22e673ce5f4f586d5b00907dd53c4fbe8db4f7f9ddd";

KeepGoing passes(int n) {
  return [n]() mutable { return n-- > 0; };
}

TEST(LongPollHeightTest, OnlyAnObjectWithAnUnsigned64BitHeightCounts) {
  const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
      {R"({"height": 5})", 5},
      {R"( {"other":"x","height":0} )", 0},
      {R"({"height":18446744073709551615})", 18446744073709551615ull},
      {R"({"height": 7.0})", std::nullopt},
      {R"({"height": -1})", std::nullopt},
      {R"({"height": 1e3})", std::nullopt},
      {R"({"height":18446744073709551616})", std::nullopt},
      {R"({"height":"5"})", std::nullopt},
      {R"({"height":null})", std::nullopt},
      {R"({"height":1,"height":2})", std::nullopt},
      {R"({"tip":{"height":3}})", std::nullopt},
      {"5", std::nullopt},
      {"[5]", std::nullopt},
      {"", std::nullopt},
      {"not json", std::nullopt},
      {R"({"height": 5} x)", std::nullopt},
  };
  for (const auto& [body, height] : cases) EXPECT_EQ(read_long_poll_height(body), height) << body;
}

// Each request records the fake time at which it left.
struct TimedRequests {
  explicit TimedRequests(FakeHttpClient& client, FakeClock& clock) {
    client.on_request = [this, &clock](const RecordedRequest& r) { sent.push_back({clock.now(), r.url}); };
  }
  std::vector<std::pair<Clock::Instant, std::string>> sent;
};

TEST(LongPollLoopTest, PausesOnlyAfterNoResponseAndNotFound) {
  FakeHttpClient client;
  FakeClock clock;
  TimedRequests timed(client, clock);
  client.queue_reply("/pool/longpoll", Reply::status(200, R"({"height": 5})"));
  client.queue_reply("/pool/longpoll", Reply::status(500, ""));
  client.queue_reply("/pool/longpoll", Reply::status(404, R"({"height": 6})"));
  client.queue_reply("/pool/longpoll", Reply::transport_failure("Operation timed out"));
  client.queue_reply("/pool/longpoll", Reply::status(200, R"({"height": 7.0})"));
  client.queue_reply("/pool/longpoll", Reply::status(503, R"({"height": 8})"));
  std::atomic<std::uint64_t> tip{9};

  long_poll_loop(client, clock, "http://pool:1//", tip, passes(6));

  // Each line: when the request left, its URL, and (comment) the answer it got.
  const auto t0 = timed.sent[0].first;
  const std::vector<std::pair<Clock::Duration, std::string>> expected = {
      {0s, "http://pool:1/pool/longpoll?height=9"},   // {"height": 5}: stored although 9 was higher
      {0s, "http://pool:1/pool/longpoll?height=5"},   // 500, empty body: poll again at once
      {0s, "http://pool:1/pool/longpoll?height=5"},   // 404: its body not used, 30 s pause
      {30s, "http://pool:1/pool/longpoll?height=5"},  // no response: 3 s pause
      {33s, "http://pool:1/pool/longpoll?height=5"},  // 7.0 ignored, no pause
      {33s, "http://pool:1/pool/longpoll?height=5"},  // 503: its body still counts
  };
  ASSERT_EQ(timed.sent.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(timed.sent[i].first - t0, expected[i].first) << i;
    EXPECT_EQ(timed.sent[i].second, expected[i].second) << i;
  }
  EXPECT_EQ(tip.load(), 8u);
  EXPECT_EQ(clock.sleeps, (std::vector<Clock::Duration>{30s, 3s}));
}

TEST(LongPollLoopTest, QuickAnswersInARowArePacedToOneRequestPerSecond) {
  struct Step {
    Reply reply;
    Clock::Duration takes;    // until the answer, as the fake clock sees it
    Clock::Duration started;  // when the request left, from the first one
  };
  const Reply quick_500 = Reply::status(500, "");
  const std::vector<Step> steps = {
      {quick_500, 0ms, 0ms},  // the first two quick answers: the next request at once
      {quick_500, 0ms, 0ms},
      {Reply::status(200, R"({"height": 6})"), 200ms, 0ms},
      {quick_500, 500ms, 1000ms},   // three in a row: 1 s after the one before started
      {quick_500, 1000ms, 2000ms},  // 1 s is still within 1 s
      {quick_500, 1500ms, 3000ms},  // took longer: the pacing ends
      {quick_500, 0ms, 4500ms},
      {quick_500, 0ms, 4500ms},
      {Reply::transport_failure(), 0ms, 4500ms},  // no answer: 3 s, and the count starts again
      {quick_500, 0ms, 7500ms},
      {quick_500, 0ms, 7500ms},
      {quick_500, 0ms, 7500ms},
      {Reply::status(404), 0ms, 8500ms},  // 404: 30 s, and the count starts again
      {quick_500, 0ms, 38500ms},
  };
  FakeHttpClient client;
  FakeClock clock;
  for (const Step& step : steps) client.queue_reply("/pool/longpoll", step.reply);
  std::vector<Clock::Instant> sent;
  client.on_request = [&](const RecordedRequest&) {
    sent.push_back(clock.now());
    clock.advance(steps[sent.size() - 1].takes);
  };
  std::atomic<std::uint64_t> tip{5};

  long_poll_loop(client, clock, "http://pool", tip, passes(static_cast<int>(steps.size())));

  ASSERT_EQ(sent.size(), steps.size());
  for (std::size_t i = 0; i < steps.size(); ++i) EXPECT_EQ(sent[i] - sent[0], steps[i].started) << i;
  EXPECT_EQ(clock.sleeps, (std::vector<Clock::Duration>{800ms, 500ms, 3s, 1s, 30s}));
  EXPECT_EQ(tip.load(), 6u);
}

TEST(LongPollLoopTest, FirstRequestCarriesHeightZero) {
  FakeHttpClient client;
  client.set_reply("/pool/longpoll", Reply::status(404));
  FakeClock clock;
  std::atomic<std::uint64_t> tip{0};
  long_poll_loop(client, clock, "http://pool", tip, passes(2));
  EXPECT_EQ(client.urls(), (std::vector<std::string>(2, "http://pool/pool/longpoll?height=0")));
  EXPECT_EQ(clock.sleeps, (std::vector<Clock::Duration>{30s, 30s}));  // one request every 30 s
  EXPECT_EQ(tip.load(), 0u);
}

TEST(HeartbeatLoopTest, EveryTwelveSecondsWithTheCurrentHashrateFailuresSwallowed) {
  FakeHttpClient client;
  FakeClock clock;
  TimedRequests timed(client, clock);
  std::atomic<std::uint64_t> hashrate{0};
  client.queue_reply("/pool/heartbeat", Reply::transport_failure());
  client.queue_reply("/pool/heartbeat", Reply::status(500, "down"));
  client.queue_reply("/pool/heartbeat", Reply::status(200, "ok"));
  const auto start = clock.now();
  client.on_request = [&, inner = client.on_request](const RecordedRequest& r) {
    inner(r);
    hashrate.store(1234);  // the grind loop reports between two heartbeats
  };

  const HeartbeatIdentity identity{"http://pool:1/", kAddress, "rig-7", kSigner};
  heartbeat_loop(client, clock, identity, hashrate, passes(3));

  const std::string sig = sign_pool_address(kAddress, kSigner);
  ASSERT_EQ(sig.size(), 128u);
  const auto requests = client.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].url, "http://pool:1/pool/heartbeat");
  EXPECT_EQ(requests[0].body,
            R"({"address":")" + kAddress + R"(","hashrate":0,"sig":")" + sig + R"(","worker":"rig-7"})");
  EXPECT_EQ(requests[1].body,
            R"({"address":")" + kAddress + R"(","hashrate":1234,"sig":")" + sig + R"(","worker":"rig-7"})");
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(timed.sent[i].first - start, 12s * (i + 1)) << i;
  EXPECT_EQ(clock.sleeps, (std::vector<Clock::Duration>{12s, 12s, 12s}));
}

// A clock for real threads: lets the first `instant` sleeps of 12 s pass at once, then
// parks the calling thread for good, so a detached loop stops without a stop signal.
class ParkingClock final : public Clock {
 public:
  explicit ParkingClock(int instant) : instant_(instant) {}
  Instant now() override { return std::chrono::steady_clock::now(); }
  std::int64_t wall_nanos() override { return 0; }
  void sleep(Duration d) override {
    {
      std::lock_guard lock(mutex_);
      if (d == kHeartbeatInterval && instant_ > 0) {
        --instant_;
        return;
      }
    }
    for (;;) std::this_thread::sleep_for(1h);
  }

 private:
  std::mutex mutex_;
  int instant_;
};

template <typename Done>
bool eventually(Done done) {
  for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(10ms);
  return done();
}

TEST(StartPoolThreadsTest, HeartbeatThenLongPollEachWithItsOwnClient) {
  // The threads are detached and own their clients for the life of the process; the test
  // keeps plain pointers to look at them.
  auto* heartbeat = new FakeHttpClient;
  auto* long_poll = new FakeHttpClient;
  heartbeat->set_default_reply(Reply::status(200));
  long_poll->queue_reply("/pool/longpoll", Reply::status(200, R"({"height": 42})"));
  long_poll->set_default_reply(Reply::transport_failure());

  std::vector<HttpClientLimits> limits;
  HttpClientFactory factory = [&](const HttpClientLimits& l) -> Result<std::unique_ptr<HttpClient>> {
    limits.push_back(l);
    return std::unique_ptr<HttpClient>(l.time == kHeartbeatTimeLimit ? heartbeat : long_poll);
  };
  auto tip = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto hashrate = std::make_shared<std::atomic<std::uint64_t>>(77);
  RecordingConsole console;
  start_pool_threads({"http://pool:1///", kAddress, "w", kSigner}, tip, hashrate, factory,
                     std::make_shared<ParkingClock>(2), console);

  EXPECT_EQ(limits,
            (std::vector<HttpClientLimits>{{5s, BodyLimit::discard()}, {35s, BodyLimit::keep_at_most(64 * kKiB)}}));
  ASSERT_TRUE(eventually([&] { return tip->load() == 42 && long_poll->requests().size() >= 2; }));
  EXPECT_EQ(long_poll->urls()[0], "http://pool:1/pool/longpoll?height=0");
  EXPECT_EQ(long_poll->urls()[1], "http://pool:1/pool/longpoll?height=42");
  ASSERT_TRUE(eventually([&] { return heartbeat->requests().size() == 2; }));
  EXPECT_THAT(heartbeat->requests()[0].body, ::testing::HasSubstr(R"("hashrate":77)"));
  EXPECT_TRUE(console.lines.empty());
}

TEST(StartPoolThreadsTest, ThreadWhoseClientCannotBeBuiltIsSkippedSilently) {
  auto* long_poll = new FakeHttpClient;
  long_poll->set_default_reply(Reply::transport_failure());
  int heartbeat_clients = 0;
  HttpClientFactory factory = [&](const HttpClientLimits& l) -> Result<std::unique_ptr<HttpClient>> {
    if (l.time == kHeartbeatTimeLimit) {
      ++heartbeat_clients;
      return Error("no client");
    }
    return std::unique_ptr<HttpClient>(long_poll);
  };
  RecordingConsole console;
  start_pool_threads({"http://pool", kAddress, "w", kSigner}, std::make_shared<std::atomic<std::uint64_t>>(3),
                     std::make_shared<std::atomic<std::uint64_t>>(0), factory, std::make_shared<ParkingClock>(0),
                     console);
  EXPECT_EQ(heartbeat_clients, 1);
  ASSERT_TRUE(eventually([&] { return !long_poll->requests().empty(); }));
  EXPECT_EQ(long_poll->urls()[0], "http://pool/pool/longpoll?height=3");
  EXPECT_TRUE(console.lines.empty());
}

}  // namespace
}  // namespace miner::test
