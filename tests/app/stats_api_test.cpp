// The stats API as a client sees it: the refusals, the two documents, and the command-line rule
// on where it may listen.
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/api_bind.h"
#include "app/cli.h"
#include "app/stats_documents.h"
#include "app/stats_routes.h"
#include "app/stats_server.h"
#include "mining/pool_reachability.h"
#include "mining/stats.h"
#include "support/raw_connection.h"
#include "util/clock.h"
#include "util/console.h"

namespace miner::test {
namespace {

// Everything the server answered to `request`, or "connect failed".
std::string exchange(std::uint16_t port, const std::string& request) {
  return raw_http_exchange(port, request).value_or("connect failed");
}

std::string status_line(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }
std::string body_of(const std::string& answer) { return answer.substr(answer.find("\r\n\r\n") + 4); }

std::string get(const std::string& path, const std::string& headers = "") { return get_request(path, headers); }

// A GET of /summary with `headers` whose head (the blank line included) is `size` bytes, padded by
// one more header.
std::string get_of_size(std::size_t size, const std::string& headers) {
  const std::size_t bare = get("/summary", headers + "X-Pad: \r\n").size();
  return get("/summary", headers + "X-Pad: " + std::string(size - bare, 'p') + "\r\n");
}

// A miner's figures after a few events: two accepted shares, one stale, one 500, one unanswered,
// one block refused; 100 s of mining at a share target of 2^240.
class StatsApiTest : public ::testing::Test {
 protected:
  StatsApiTest() : stats({3, "rig\"1", "default", 16384, 69}, clock, hashrate) {
    hashrate = 5630;
    Hash32 target{};
    target[1] = 1;  // 2^240
    stats.wave_done(16384, 2.9, target);
    stats.wave_failed(0.1);
    stats.share_answered(200, target);
    stats.share_answered(202, target);
    stats.share_answered(409, target);
    stats.share_answered(500, target);
    stats.share_unanswered();
    stats.result_found(MinerStats::Kind::Block);
    stats.result_sent(MinerStats::Kind::Block);
    stats.block_ended(MinerStats::BlockEnd::Refused, target);
    stats.results_waiting(3, 0);
    stats.temperature_read(61);
    stats.fee_seconds_added(4.5);
    stats.result_invalid();
    clock.advance(std::chrono::seconds(100));
  }

  // The server of these figures; its head deadline is 500 ms unless `limits` say otherwise.
  std::unique_ptr<StatsServer> serve(const std::string& token, std::optional<StatsServerLimits> given = {}) {
    StatsServer::Routes routes;
    routes["/metrics"] = [this] {
      const MinerFigures f = stats.snapshot();
      return StatsDocument{"text/plain; version=0.0.4", metrics_text(card_view(f), build)};
    };
    routes["/summary"] = [this] {
      const MinerFigures f = stats.snapshot();
      return StatsDocument{"application/json", summary_json(card_view(f), build)};
    };
    routes["/"] = stats_service([this] { return card_view(stats.snapshot()); }, build, clock).routes["/"];
    StatsServerLimits limits;
    limits.head_timeout_ms = 500;
    auto server = StatsServer::start({"127.0.0.1", 0}, token, std::move(routes), given.value_or(limits));
    EXPECT_TRUE(server) << server.error().one_line();
    return std::move(server.value());
  }

  FakeClock clock;
  std::atomic<std::uint64_t> hashrate{0};
  MinerStats stats;
  BuildInfo build{"2.3.1", "cpu", false};
};

TEST_F(StatsApiTest, RefusesWhatIsNotAnAuthorizedGetOfAKnownPath) {
  auto server = serve("s3cret-token");
  const std::string auth = "Authorization: Bearer s3cret-token\r\n";
  struct Case {
    const char* name;
    std::string request;
    std::string status;
  };
  const Case cases[] = {
      {"authorized GET", get("/summary", auth), "HTTP/1.1 200 OK"},
      {"query ignored", get("/metrics?x=1", auth), "HTTP/1.1 200 OK"},
      {"scheme in any case", get("/summary", "authorization: bearer s3cret-token\r\n"), "HTTP/1.1 200 OK"},
      {"no token", get("/summary"), "HTTP/1.1 401 Unauthorized"},
      {"wrong token", get("/summary", "Authorization: Bearer s3cret-tokem\r\n"), "HTTP/1.1 401 Unauthorized"},
      {"token prefix", get("/summary", "Authorization: Bearer s3cret\r\n"), "HTTP/1.1 401 Unauthorized"},
      {"token longer", get("/summary", "Authorization: Bearer s3cret-token2\r\n"), "HTTP/1.1 401 Unauthorized"},
      {"basic scheme", get("/summary", "Authorization: Basic s3cret-token\r\n"), "HTTP/1.1 401 Unauthorized"},
      {"two tokens", get("/summary", auth + auth), "HTTP/1.1 401 Unauthorized"},
      {"POST", "POST /summary HTTP/1.1\r\n" + auth + "Content-Length: 0\r\n\r\n", "HTTP/1.1 405 Method Not Allowed"},
      {"HEAD", "HEAD /metrics HTTP/1.1\r\n" + auth + "\r\n", "HTTP/1.1 405 Method Not Allowed"},
      {"unknown path", get("/admin", auth), "HTTP/1.1 404 Not Found"},
      {"path prefix", get("/metrics/x", auth), "HTTP/1.1 404 Not Found"},
      {"not HTTP", "hello\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"1 MB request line", "GET /" + std::string(1 << 20, 'a') + " HTTP/1.1\r\n\r\n", "HTTP/1.1 414 URI Too Long"},
      {"1 MB of headers", get("/summary", auth + "X-Pad: " + std::string(1 << 20, 'b') + "\r\n"),
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"head of 8192 bytes", get_of_size(8192, auth), "HTTP/1.1 200 OK"},
      {"head of 8193 bytes", get_of_size(8193, auth), "HTTP/1.1 431 Request Header Fields Too Large"},
      {"head of 9 KiB", get_of_size(9 * 1024, auth), "HTTP/1.1 431 Request Header Fields Too Large"},
      {"request line and CRLF of 8192 bytes", "GET /" + std::string(8192 - 16, 'a') + " HTTP/1.1\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"request line and CRLF of 8193 bytes", "GET /" + std::string(8193 - 16, 'a') + " HTTP/1.1\r\n\r\n",
       "HTTP/1.1 414 URI Too Long"},
  };
  for (const Case& c : cases) EXPECT_EQ(status_line(exchange(server->port(), c.request)), c.status) << c.name;
  // Nothing of the above harmed the server.
  EXPECT_EQ(status_line(exchange(server->port(), get("/metrics", auth))), "HTTP/1.1 200 OK");
  const std::string refused = exchange(server->port(), get("/summary"));
  EXPECT_EQ(refused.find("s3cret"), std::string::npos);
  EXPECT_NE(refused.find("WWW-Authenticate: Bearer"), std::string::npos);
  EXPECT_NE(exchange(server->port(), "DELETE / HTTP/1.1\r\n" + auth + "\r\n").find("Allow: GET"), std::string::npos);
}

// Every route takes the token as a bearer token or as the password of HTTP Basic (a browser's
// login, any user name); the status page's 401 asks for Basic so that a browser prompts, every
// other 401 is the bearer one as it always was.
TEST_F(StatsApiTest, BasicCarriesTheTokenAsItsPasswordAndOnlyTheStatusPageAsksForIt) {
  auto server = serve("s3cret-token");
  const std::string basic_prompt = "WWW-Authenticate: Basic realm=\"corvane-gpu-miner\", charset=\"UTF-8\"\r\n";
  const std::string bearer_prompt = "WWW-Authenticate: Bearer\r\n";
  auto basic = [](const std::string& encoded) { return "Authorization: Basic " + encoded + "\r\n"; };
  struct Case {
    const char* name;
    std::string path;
    std::string headers;
    std::string status;
    std::string prompt;  // the 401's WWW-Authenticate line
  };
  const Case cases[] = {
      {"page, none", "/", "", "HTTP/1.1 401 Unauthorized", basic_prompt},
      {"page with a query, none", "/?refresh=1", "", "HTTP/1.1 401 Unauthorized", basic_prompt},
      {"summary, none", "/summary", "", "HTTP/1.1 401 Unauthorized", bearer_prompt},
      {"metrics, none", "/metrics", "", "HTTP/1.1 401 Unauthorized", bearer_prompt},
      {"unknown path, none", "/index.html", "", "HTTP/1.1 401 Unauthorized", bearer_prompt},
      {"page, admin:token", "/", basic("YWRtaW46czNjcmV0LXRva2Vu"), "HTTP/1.1 200 OK", ""},
      {"summary, empty user", "/summary", basic("OnMzY3JldC10b2tlbg=="), "HTTP/1.1 200 OK", ""},
      {"metrics, u:token", "/metrics", basic("dTpzM2NyZXQtdG9rZW4="), "HTTP/1.1 200 OK", ""},
      {"scheme in lower case", "/", "authorization: basic dTpzM2NyZXQtdG9rZW4=\r\n", "HTTP/1.1 200 OK", ""},
      {"page, bearer", "/", "Authorization: Bearer s3cret-token\r\n", "HTTP/1.1 200 OK", ""},
      {"token as the user", "/", basic("czNjcmV0LXRva2VuOng="), "HTTP/1.1 401 Unauthorized", basic_prompt},
      {"wrong password", "/", basic("dTpzM2NyZXQtdG9rZW0="), "HTTP/1.1 401 Unauthorized", basic_prompt},
      {"password longer", "/", basic("dTpzM2NyZXQtdG9rZW4y"), "HTTP/1.1 401 Unauthorized", basic_prompt},
      {"password a prefix", "/", basic("dTpzM2NyZXQ="), "HTTP/1.1 401 Unauthorized", basic_prompt},
      {"no colon", "/summary", basic("czNjcmV0LXRva2Vu"), "HTTP/1.1 401 Unauthorized", bearer_prompt},
      {"password after the first colon", "/", basic("YTpiOnMzY3JldC10b2tlbg=="), "HTTP/1.1 401 Unauthorized",
       basic_prompt},
      {"not base64", "/", basic("dTpz!2NyZXQtdG9rZW4="), "HTTP/1.1 401 Unauthorized", basic_prompt},
      {"padding missing", "/", basic("OnMzY3JldC10b2tlbg"), "HTTP/1.1 401 Unauthorized", basic_prompt},
      {"the token in plain", "/", basic("s3cret-token"), "HTTP/1.1 401 Unauthorized", basic_prompt},
      {"basic and bearer", "/", basic("dTpzM2NyZXQtdG9rZW4=") + "Authorization: Bearer s3cret-token\r\n",
       "HTTP/1.1 401 Unauthorized", basic_prompt},
  };
  for (const Case& c : cases) {
    const std::string answer = exchange(server->port(), get(c.path, c.headers));
    EXPECT_EQ(status_line(answer), c.status) << c.name;
    if (!c.prompt.empty()) {
      EXPECT_NE(answer.find("\r\n" + c.prompt), std::string::npos) << c.name << "\n" << answer;
    }
    EXPECT_EQ(answer.find("WWW-Authenticate: ", answer.find("WWW-Authenticate: ") + 1), std::string::npos) << c.name;
  }
  // The bearer 401, byte for byte, whatever the request's way of being refused.
  const std::string bearer_401 =
      "HTTP/1.1 401 Unauthorized\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 13\r\n"
      "WWW-Authenticate: Bearer\r\nConnection: close\r\n\r\nUnauthorized\n";
  EXPECT_EQ(exchange(server->port(), get("/summary")), bearer_401);
  EXPECT_EQ(exchange(server->port(), get("/metrics", "Authorization: Bearer nope\r\n")), bearer_401);

  // A wrong line is answered before the head ends, with the prompt of the path asked for.
  for (const auto& [path, prompt] : {std::pair{"/", basic_prompt}, std::pair{"/summary", bearer_prompt}}) {
    RawConnection connection(server->port());
    ASSERT_TRUE(connection.send(std::string("GET ") + path + " HTTP/1.1\r\n" + basic("dTpzM2NyZXQtdG9rZW0=")));
    const auto answer = connection.read_until_closed(std::chrono::seconds(5), true);
    EXPECT_EQ(status_line(answer.bytes), "HTTP/1.1 401 Unauthorized") << path;
    EXPECT_NE(answer.bytes.find("\r\n" + prompt), std::string::npos) << path << "\n" << answer.bytes;
  }
}

TEST_F(StatsApiTest, TheStatusPageIsHtmlThatLoadsNothingAndIsNotKept) {
  auto server = serve("");
  const std::string answer = exchange(server->port(), get("/"));
  ASSERT_EQ(status_line(answer), "HTTP/1.1 200 OK");
  const std::string head = answer.substr(0, answer.find("\r\n\r\n") + 2);
  for (const char* line :
       {"Content-Type: text/html; charset=utf-8\r\n", "Cache-Control: no-store\r\n",
        "Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'; img-src data:; base-uri 'none'; "
        "form-action 'none'; frame-ancestors 'none'\r\n"})
    EXPECT_NE(head.find("\r\n" + std::string(line)), std::string::npos) << line << head;
  const std::string page = body_of(answer);
  EXPECT_TRUE(page.starts_with("<!DOCTYPE html>")) << page;
  EXPECT_NE(page.find("<meta http-equiv=\"refresh\" content=\"10\">"), std::string::npos);
  EXPECT_NE(page.find("data-field=\"worker\" class=\"text\">rig&quot;1</td>"), std::string::npos) << page;
  // The other documents' answers carry none of the page's headers.
  EXPECT_EQ(exchange(server->port(), get("/summary")).find("Cache-Control"), std::string::npos);
}

// The server's loop runs its tick at once and then every period, between its connections.
TEST(StatsServerTickTest, TheLoopRunsTheTickAgainAndAgainWhileServing) {
  std::atomic<int> ticks{0};
  StatsServer::Routes routes;
  routes["/ticks"] = [&ticks] { return StatsDocument{"text/plain", std::to_string(ticks.load())}; };
  auto server = StatsServer::start({"127.0.0.1", 0}, "", std::move(routes), {},
                                   StatsTick{std::chrono::milliseconds(20), [&ticks] { ++ticks; }});
  ASSERT_TRUE(server) << server.error().one_line();
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (ticks < 3 && std::chrono::steady_clock::now() < bound)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_GE(ticks.load(), 3);
  const std::string answer = exchange((*server)->port(), get("/ticks"));
  EXPECT_EQ(status_line(answer), "HTTP/1.1 200 OK");
  EXPECT_GE(std::stoi(body_of(answer)), 3);
}

// The server answers as soon as it knows: a wrong Authorization line, or a head that has filled
// the limit without ending, is answered while the client still holds the connection open and
// long before the head deadline.
TEST_F(StatsApiTest, AnswersAWrongTokenOrAFullHeadWithoutWaitingForTheRest) {
  StatsServerLimits limits;
  limits.head_timeout_ms = 10'000;
  auto server = serve("s3cret-token", limits);
  const std::string line = "GET /summary HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  struct Case {
    const char* name;
    std::string sent;  // never the blank line that would end the head
    std::string status;
  };
  const Case cases[] = {
      {"wrong token", line + "Authorization: Bearer s3cret-tokem\r\n", "HTTP/1.1 401 Unauthorized"},
      {"other scheme", line + "Authorization: Basic s3cret-token\r\n", "HTTP/1.1 401 Unauthorized"},
      {"no value", line + "AUTHORIZATION:\r\n", "HTTP/1.1 401 Unauthorized"},
      {"second token", line + "Authorization: Bearer s3cret-token\r\nAuthorization: Bearer s3cret-token\r\n",
       "HTTP/1.1 401 Unauthorized"},
      {"8192 bytes, no end", (line + "Authorization: Bearer s3cret-token\r\nX-Pad: ").append(8192, 'p').substr(0, 8192),
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"8192 bytes of request line", "GET /" + std::string(8192 - 5, 'a'), "HTTP/1.1 414 URI Too Long"},
  };
  for (const Case& c : cases) {
    RawConnection connection(server->port());
    ASSERT_TRUE(connection.send(c.sent)) << c.name;
    const auto answer = connection.read_until_closed(std::chrono::seconds(5), true);
    EXPECT_EQ(status_line(answer.bytes), c.status) << c.name;
    if (c.status.find("401") != std::string::npos) {
      EXPECT_NE(answer.bytes.find("WWW-Authenticate: Bearer"), std::string::npos) << c.name;
    }
  }
  // The right token is let through to the rest of the head, which is then served.
  RawConnection right(server->port());
  ASSERT_TRUE(right.send(line + "Authorization: Bearer s3cret-token\r\n"));
  EXPECT_FALSE(right.readable_within(std::chrono::milliseconds(200)));
  ASSERT_TRUE(right.send("X-More: 1\r\n\r\n"));
  EXPECT_EQ(status_line(right.read_until_closed(std::chrono::seconds(5), true).bytes), "HTTP/1.1 200 OK");
}

// The head deadline runs from the accept over the whole head: a client that keeps sending a byte
// now and then is cut when it is up, whatever the pace of its bytes.
TEST_F(StatsApiTest, TheHeadDeadlineCoversTheWholeHeadNotEachRead) {
  auto server = serve("");  // 500 ms
  RawConnection connection(server->port());
  const std::string request = get("/summary", "X-Pad: " + std::string(40, 'p') + "\r\n");
  std::size_t sent = 0;
  const auto answer = connection.trickle(request, 1, std::chrono::milliseconds(100), sent);
  EXPECT_EQ(status_line(answer.bytes), "HTTP/1.1 408 Request Timeout");
  // At one byte per 100 ms, the whole request would have taken 8 s.
  EXPECT_LT(sent, request.size() / 2);
}

TEST_F(StatsApiTest, AnIdleClientDoesNotHoldTheServerAndAClientBeyondTheLimitWaitsItsTurn) {
  StatsServer::Routes routes;
  routes["/x"] = [] { return StatsDocument{"text/plain", "x"}; };
  StatsServerLimits limits;
  limits.max_connections = 2;
  limits.max_per_address = 1;
  limits.head_timeout_ms = 500;
  auto server = StatsServer::start({"127.0.0.1", 0}, "", std::move(routes), limits);
  ASSERT_TRUE(server);
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (const char* source : {"127.0.0.2", "127.0.0.3"}) {
    idle.push_back(std::make_unique<RawConnection>((*server)->port(), source));
    ASSERT_TRUE(idle.back()->connected());
  }
  // The two idle ones hold every place, so this one waits in the listen backlog (the server takes
  // connections in the order they came) until an idle one is cut; then it is answered, not refused.
  RawConnection waiting((*server)->port());
  ASSERT_TRUE(waiting.send(get("/x")));
  EXPECT_EQ(status_line(waiting.read_until_closed(std::chrono::seconds(10), true).bytes), "HTTP/1.1 200 OK");
  for (auto& connection : idle)
    EXPECT_EQ(status_line(connection->read_until_closed(std::chrono::seconds(10)).bytes),
              "HTTP/1.1 408 Request Timeout");
}

TEST_F(StatsApiTest, SummaryIsOneJsonObjectWithTheFigures) {
  auto server = serve("");
  const std::string answer = exchange(server->port(), get("/summary"));
  ASSERT_EQ(status_line(answer), "HTTP/1.1 200 OK");
  const auto doc = nlohmann::json::parse(body_of(answer));
  EXPECT_EQ(doc["build"], nlohmann::json::parse(R"({"version":"2.3.1","device":"cpu","pool_locked":false})"));
  ASSERT_EQ(doc["gpus"].size(), 1u);
  const auto& g = doc["gpus"][0];
  EXPECT_EQ(g["gpu"], 3);
  EXPECT_EQ(g["worker"], "rig\"1");
  // One card has what a rig's card has: it is never stale, never restarted and never ended.
  EXPECT_EQ(g["stale"], false);
  EXPECT_EQ(g["restarts"], 0);
  EXPECT_TRUE(g["last_exit"].is_null());
  EXPECT_EQ(g["device_hashrate"], 5630);
  EXPECT_EQ(g["chains"], 16384);
  EXPECT_EQ(g["waves"], 2);
  EXPECT_EQ(g["failed_waves"], 1);
  EXPECT_DOUBLE_EQ(g["device_busy_seconds"].get<double>(), 3.0);  // the waves' own time, failed ones too
  EXPECT_EQ(g["results_invalid"], 1);
  EXPECT_EQ(g["shares"]["accepted"], 2);
  EXPECT_DOUBLE_EQ(g["shares"]["accepted_work"].get<double>(), 2 * 65536.0);  // 2^256 / 2^240 each
  EXPECT_EQ(g["shares"]["stale"], 1);
  EXPECT_EQ(g["shares"]["refused_4xx"], 0);
  EXPECT_EQ(g["shares"]["refused_5xx"], 1);
  EXPECT_EQ(g["shares"]["failed"], 1);
  EXPECT_EQ(g["shares"]["last_accepted_time"], 1'700'000'000.0);
  EXPECT_EQ(g["shares"]["waiting"], 3);
  EXPECT_EQ(g["blocks"], nlohmann::json::parse(
                             R"({"found":1,"accepted":0,"refused":1,"failed":0,"sent":1,"given_up":0,"waiting":0})"));
  // 2 shares of 2^16 hashes in 100 s; 90 % bounds 0.3554 and 6.2958 shares' worth.
  EXPECT_DOUBLE_EQ(g["pool_side_hashrate"]["estimate"].get<double>(), 1310.72);
  EXPECT_NEAR(g["pool_side_hashrate"]["lower_90"].get<double>(), 0.35536 * 655.36, 0.1);
  EXPECT_NEAR(g["pool_side_hashrate"]["upper_90"].get<double>(), 6.29579 * 655.36, 0.1);
  EXPECT_DOUBLE_EQ(g["lost_work_ratio"].get<double>(), 4.0 / 6.0);  // stale, 500, unanswered, refused block
  EXPECT_EQ(g["temperature"], 61);
  EXPECT_EQ(g["thermal_state"], "ok");
  EXPECT_EQ(g["pool_reachable"], true);
  EXPECT_DOUBLE_EQ(g["fee_seconds"].get<double>(), 4.5);
  EXPECT_DOUBLE_EQ(g["uptime_seconds"].get<double>(), 100.0);
  // One card's total is its own figures.
  const auto& t = doc["total"];
  EXPECT_EQ(t["chains"], 16384);
  EXPECT_EQ(t["shares"]["accepted"], 2);
  EXPECT_EQ(t["pool_side_hashrate"], g["pool_side_hashrate"]);
  EXPECT_EQ(t["lost_work_ratio"], g["lost_work_ratio"]);
}

TEST_F(StatsApiTest, MetricsCarryTheGpuAndWorkerLabels) {
  auto server = serve("");
  const std::string text = body_of(exchange(server->port(), get("/metrics")));
  for (const char* line : {
           "miner_shares_accepted_total{gpu=\"3\",worker=\"rig\\\"1\"} 2",
           "miner_accepted_work_total{gpu=\"3\",worker=\"rig\\\"1\"} 131072",
           "miner_pool_reachable{gpu=\"3\",worker=\"rig\\\"1\"} 1",
           "miner_shares_refused_total{class=\"stale\",gpu=\"3\",worker=\"rig\\\"1\"} 1",
           "miner_shares_refused_total{class=\"5xx\",gpu=\"3\",worker=\"rig\\\"1\"} 1",
           "miner_device_hashrate_hps{gpu=\"3\",worker=\"rig\\\"1\"} 5630",
           "miner_gpu_temperature_celsius{gpu=\"3\",worker=\"rig\\\"1\"} 61",
           "miner_thermal_state{gpu=\"3\",state=\"ok\",worker=\"rig\\\"1\"} 1",
           "miner_build_info{device=\"cpu\",pool_locked=\"false\",version=\"2.3.1\"} 1",
       })
    EXPECT_NE(text.find(std::string(line) + "\n"), std::string::npos) << line << "\n" << text;
}

// Label values are shown as console lines show text: a control character is written out, never
// passed on; the exposition's own escapes (backslash, quote, line feed) are kept.
TEST(MetricsTextTest, ControlCharactersInLabelValuesAreWrittenOut) {
  FakeClock clock;
  std::atomic<std::uint64_t> rate{0};
  MinerStats stats({0, "a\x1b[31mb\x07\"c\\d\ne\x7f", "k\x1b]0;t\x07", 2, 0}, clock, rate);
  const MinerFigures f = stats.snapshot();
  const std::string text = metrics_text(card_view(f), BuildInfo{"1\r2", "cpu", false});
  for (const char* series : {
           R"(miner_chains_total{gpu="0",worker="a\\x1b[31mb\\x07\"c\\d\ne\\x7f"} 0)",
           R"(miner_kernel_info{gpu="0",kernel="k\\x1b]0;t\\x07",worker="a\\x1b[31mb\\x07\"c\\d\ne\\x7f"} 1)",
           R"(miner_build_info{device="cpu",pool_locked="false",version="1\\r2"} 1)",
       })
    EXPECT_NE(text.find(std::string(series) + "\n"), std::string::npos) << series << "\n" << text;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    EXPECT_TRUE((byte >= 0x20 && byte != 0x7f) || c == '\n') << "byte " << static_cast<int>(byte);
  }
}

TEST(SummaryLineTest, NamesTheFiguresInOrder) {
  FakeClock clock;
  std::atomic<std::uint64_t> rate{0};
  MinerStats stats({0, "w", "default", 2, 0}, clock, rate);
  Hash32 target{};
  target[1] = 1;
  stats.wave_done(2, 1.0, target);
  for (int i = 0; i < 10; ++i) stats.share_answered(200, target);
  stats.share_answered(409, target);
  clock.advance(std::chrono::seconds(100));
  EXPECT_EQ(summary_line(stats.snapshot()),
            "summary: uptime=100s chains=2 shares accepted=10 refused=1 lost=9.1% blocks found=0 accepted=0 "
            "pool_side=6554 H/s (90% 3556-11116)");
  EXPECT_EQ(stats.snapshot().thermal_state, "disabled");
}

TEST(PoolReachabilityTest, OneLineWhenAnOutageBeginsAndOneWhenItEnds) {
  FakeClock clock;
  clock.set_wall_nanos(1'766'247'605'000'000'000);  // 2025-12-20T16:20:05Z
  RecordingConsole console;
  PoolReachability reach(console, clock, true);
  reach.exchange(true);
  reach.exchange(false);
  reach.result_lost();
  reach.exchange(false);
  reach.result_lost();
  clock.advance(std::chrono::seconds(42));
  reach.exchange(true);
  reach.exchange(true);
  EXPECT_EQ(console.texts(Stream::Out),
            (std::vector<std::string>{"pool unreachable since 2025-12-20T16:20:05Z: results are being lost",
                                      "pool reachable again after 42s, 2 results lost"}));
  RecordingConsole quiet;
  PoolReachability off(quiet, clock, false);
  off.exchange(false);
  off.exchange(true);
  EXPECT_TRUE(quiet.lines.empty());
}

TEST(ApiBindTest, NonLoopbackNeedsATokenAndTheHostMustBeGiven) {
  struct Case {
    const char* bind;
    const char* token;
    bool ok;
  };
  const Case cases[] = {
      {"127.0.0.1:9100", "", true},    {"127.9.9.9:9100", "", true},  {"localhost:9100", "", true},
      {"[::1]:9100", "", true},        {"0.0.0.0:9100", "", false},   {"0.0.0.0:9100", "t", true},
      {"192.168.1.5:9100", "", false}, {"[::]:9100", "", false},      {"myrig:9100", "", false},
      {":9100", "t", false},           {"9100", "t", false},          {"127.0.0.1:", "", false},
      {"127.0.0.1:65536", "", false},  {"127.0.0.1:0x10", "", false}, {"::1:9100", "", false},
  };
  for (const Case& c : cases) EXPECT_EQ(static_cast<bool>(check_api_options(c.bind, c.token)), c.ok) << c.bind;
}

TEST(ApiBindTest, CommandLineErrorsEndWithStatus2AndNeverShowTheToken) {
  struct Case {
    std::vector<const char*> args;
    int status;
    const char* message;
  };
  const Case cases[] = {
      {{"--api-bind", "0.0.0.0:9100"}, 2, "--api-token"},
      {{"--api-token", "hunter2hunter2"}, 2, "--api-token needs --api-bind"},
      {{"--api-bind", "10.0.0.1:9100", "--api-token", "hunter2hunter2"}, 0, ""},
      {{"--api-bind", "127.0.0.1:9100"}, 0, ""},
      {{"--summary-secs", "0x10"}, 2, "decimal"},
  };
  for (const Case& c : cases) {
    std::vector<const char*> argv{"corvane-gpu-miner"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    RecordingConsole console;
    const ParseOutcome parsed = parse_command_line(static_cast<int>(argv.size()), argv.data(), console);
    EXPECT_EQ(parsed.exit_status, c.status) << c.args[0];
    EXPECT_EQ(parsed.line.has_value(), c.status == 0);
    std::string err;
    for (const auto& text : console.texts(Stream::Err)) err += text;
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
    EXPECT_EQ(err.find("hunter2"), std::string::npos) << err;
  }
}

}  // namespace
}  // namespace miner::test
