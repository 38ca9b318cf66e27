#include "net/pool_threads.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "support/fake_http.h"
#include "support/quick_clock.h"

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
  std::atomic<std::uint64_t> tip_cell{9};
  TipSignal tip(tip_cell);
  StopSignal stop;

  long_poll_loop(client, clock, "http://pool:1//", tip, stop, passes(6));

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
  EXPECT_EQ(tip_cell.load(), 8u);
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
  std::atomic<std::uint64_t> tip_cell{5};
  TipSignal tip(tip_cell);
  StopSignal stop;

  long_poll_loop(client, clock, "http://pool", tip, stop, passes(static_cast<int>(steps.size())));

  ASSERT_EQ(sent.size(), steps.size());
  for (std::size_t i = 0; i < steps.size(); ++i) EXPECT_EQ(sent[i] - sent[0], steps[i].started) << i;
  EXPECT_EQ(clock.sleeps, (std::vector<Clock::Duration>{800ms, 500ms, 3s, 1s, 30s}));
  EXPECT_EQ(tip_cell.load(), 6u);
}

TEST(LongPollLoopTest, FirstRequestCarriesHeightZero) {
  FakeHttpClient client;
  client.set_reply("/pool/longpoll", Reply::status(404));
  FakeClock clock;
  std::atomic<std::uint64_t> tip_cell{0};
  TipSignal tip(tip_cell);
  StopSignal stop;
  long_poll_loop(client, clock, "http://pool", tip, stop, passes(2));
  EXPECT_EQ(client.urls(), (std::vector<std::string>(2, "http://pool/pool/longpoll?height=0")));
  EXPECT_EQ(clock.sleeps, (std::vector<Clock::Duration>{30s, 30s}));  // one request every 30 s
  EXPECT_EQ(tip_cell.load(), 0u);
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
  StopSignal stop;
  heartbeat_loop(client, clock, identity, hashrate, stop, passes(3));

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

TEST(PoolLoopsTest, AStopDuringARequestEndsTheLoopWithoutAnotherPauseOrRequest) {
  const HeartbeatIdentity identity{"http://pool", kAddress, "w", kSigner};
  const struct {
    const char* loop;
    Reply reply;
    std::vector<Clock::Duration> sleeps;  // up to the stop, during the second request
  } cases[] = {
      {"heartbeat", Reply::status(200), {12s, 12s}},
      {"long-poll, no answer", Reply::transport_failure("request cancelled"), {3s}},
      {"long-poll, 404", Reply::status(404), {30s}},
      {"long-poll, quick answers", Reply::status(200, R"({"height": 3})"), {}},
  };
  for (const auto& c : cases) {
    FakeHttpClient client;
    client.set_default_reply(c.reply);
    FakeClock clock;
    StopSignal stop;
    client.on_request = [&, sent = 0](const RecordedRequest&) mutable {
      if (++sent == 2) stop.request();
    };
    std::atomic<std::uint64_t> cell{0};
    TipSignal tip(cell);
    if (std::string_view(c.loop) == "heartbeat")
      heartbeat_loop(client, clock, identity, cell, stop);
    else
      long_poll_loop(client, clock, "http://pool", tip, stop);
    EXPECT_EQ(client.requests().size(), 2u) << c.loop;
    EXPECT_EQ(clock.sleeps, c.sleeps) << c.loop;
  }
}

template <typename Done>
bool eventually(Done done) {
  for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(10ms);
  return done();
}

// Lends a test's client to the threads, which own the lender; counts the lenders destroyed.
class LentClient final : public HttpClient {
 public:
  LentClient(HttpClient& client, std::atomic<int>& destroyed) : client_(client), destroyed_(destroyed) {}
  ~LentClient() override { ++destroyed_; }
  Result<HttpResponse> get(const std::string& url) override { return client_.get(url); }
  Result<HttpResponse> post_json(const std::string& url, const std::string& body) override {
    return client_.post_json(url, body);
  }

 private:
  HttpClient& client_;
  std::atomic<int>& destroyed_;
};

TEST(PoolThreadsTest, HeartbeatThenLongPollEachWithItsOwnClient) {
  FakeHttpClient heartbeat;
  FakeHttpClient long_poll;
  heartbeat.set_default_reply(Reply::status(200));
  long_poll.queue_reply("/pool/longpoll", Reply::status(200, R"({"height": 42})"));
  long_poll.set_default_reply(Reply::transport_failure());

  std::atomic<int> destroyed{0};
  std::vector<HttpClientLimits> limits;
  StoppableHttpClientFactory factory = [&](const HttpClientLimits& l,
                                           const StopSignal&) -> Result<std::unique_ptr<HttpClient>> {
    limits.push_back(l);
    return std::unique_ptr<HttpClient>(
        std::make_unique<LentClient>(l.time == kHeartbeatTimeLimit ? heartbeat : long_poll, destroyed));
  };
  std::atomic<std::uint64_t> tip_cell{0};
  TipSignal tip(tip_cell);
  std::atomic<std::uint64_t> hashrate{77};
  QuickClock clock(2, kHeartbeatInterval);
  RecordingConsole console;
  PoolThreads threads({"http://pool:1///", kAddress, "w", kSigner}, tip, hashrate, factory, clock, console);
  threads.start();

  EXPECT_EQ(limits,
            (std::vector<HttpClientLimits>{{5s, BodyLimit::discard()}, {35s, BodyLimit::keep_at_most(64 * kKiB)}}));
  ASSERT_TRUE(eventually([&] { return tip_cell.load() == 42 && long_poll.requests().size() >= 2; }));
  EXPECT_EQ(long_poll.urls()[0], "http://pool:1/pool/longpoll?height=0");
  EXPECT_EQ(long_poll.urls()[1], "http://pool:1/pool/longpoll?height=42");
  ASSERT_TRUE(eventually([&] { return heartbeat.requests().size() == 2; }));
  EXPECT_THAT(heartbeat.requests()[0].body, ::testing::HasSubstr(R"("hashrate":77)"));
  threads.stop();  // in the 12 s pause of the heartbeat and the 3 s one of the long-poll
  EXPECT_EQ(destroyed.load(), 2);
  EXPECT_EQ(heartbeat.requests().size(), 2u);
  EXPECT_TRUE(console.lines.empty());
}

TEST(PoolThreadsTest, ThreadWhoseClientCannotBeBuiltIsSkippedSilently) {
  FakeHttpClient long_poll;
  long_poll.set_default_reply(Reply::transport_failure());
  std::atomic<int> destroyed{0};
  int heartbeat_clients = 0;
  StoppableHttpClientFactory factory = [&](const HttpClientLimits& l,
                                           const StopSignal&) -> Result<std::unique_ptr<HttpClient>> {
    if (l.time == kHeartbeatTimeLimit) {
      ++heartbeat_clients;
      return Error("no client");
    }
    return std::unique_ptr<HttpClient>(std::make_unique<LentClient>(long_poll, destroyed));
  };
  std::atomic<std::uint64_t> tip_cell{3};
  TipSignal tip(tip_cell);
  std::atomic<std::uint64_t> hashrate{0};
  QuickClock clock(0);
  RecordingConsole console;
  PoolThreads threads({"http://pool", kAddress, "w", kSigner}, tip, hashrate, factory, clock, console);
  threads.start();
  EXPECT_EQ(heartbeat_clients, 1);
  ASSERT_TRUE(eventually([&] { return !long_poll.requests().empty(); }));
  EXPECT_EQ(long_poll.urls()[0], "http://pool/pool/longpoll?height=3");
  threads.stop();
  EXPECT_EQ(destroyed.load(), 1);
  EXPECT_TRUE(console.lines.empty());
}

// The long-polls a pool holds, counted as they arrive.
struct HeldRequests {
  std::mutex mutex;
  std::condition_variable changed;
  int count = 0;
};

// A long-poll the pool holds: get() blocks until the client's stop is requested, then fails as a
// cancelled transfer does.
class HeldLongPoll final : public HttpClient {
 public:
  HeldLongPoll(const StopSignal& stop, HeldRequests& held, std::atomic<int>& destroyed)
      : stop_(stop), held_(held), destroyed_(destroyed) {}
  ~HeldLongPoll() override { ++destroyed_; }
  Result<HttpResponse> get(const std::string&) override {
    {
      std::lock_guard lock(held_.mutex);
      ++held_.count;
    }
    held_.changed.notify_all();
    stop_.wait_for(1h);
    return Error("request cancelled");
  }
  Result<HttpResponse> post_json(const std::string&, const std::string&) override { return Error("not a long-poll"); }

 private:
  const StopSignal& stop_;
  HeldRequests& held_;
  std::atomic<int>& destroyed_;
};

TEST(PoolThreadsTest, StopCutsAHeldLongPollAndTheHeartbeatPauseAndJoinsBothThreads) {
  FakeHttpClient heartbeat;
  heartbeat.set_default_reply(Reply::status(200));
  std::atomic<int> destroyed{0};
  HeldRequests held;
  StoppableHttpClientFactory factory = [&](const HttpClientLimits& l,
                                           const StopSignal& stop) -> Result<std::unique_ptr<HttpClient>> {
    if (l.time == kHeartbeatTimeLimit)
      return std::unique_ptr<HttpClient>(std::make_unique<LentClient>(heartbeat, destroyed));
    return std::unique_ptr<HttpClient>(std::make_unique<HeldLongPoll>(stop, held, destroyed));
  };
  std::atomic<std::uint64_t> tip_cell{0};
  TipSignal tip(tip_cell);
  std::atomic<std::uint64_t> hashrate{0};
  SystemClock clock;
  RecordingConsole console;
  PoolThreads threads({"http://pool", kAddress, "w", kSigner}, tip, hashrate, factory, clock, console);
  threads.start();
  {
    std::unique_lock lock(held.mutex);
    ASSERT_TRUE(held.changed.wait_for(lock, 10s, [&] { return held.count == 1; }));
  }

  // Without the stop the long-poll is held for good and the heartbeat sleeps 12 s.
  const auto started = std::chrono::steady_clock::now();
  threads.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 6s);
  EXPECT_EQ(destroyed.load(), 2);  // both thread bodies have ended
  EXPECT_EQ(held.count, 1);        // the cut long-poll was not asked again
  EXPECT_TRUE(heartbeat.requests().empty());
  EXPECT_TRUE(console.lines.empty());
  threads.stop();  // again: nothing left to do
}

}  // namespace
}  // namespace miner::test
