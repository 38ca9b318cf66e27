#include "net/http.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <optional>
#include <thread>

#include "support/test_server.h"
#include "util/process.h"
#include "util/stop_signal.h"

namespace miner::test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

std::unique_ptr<HttpClient> client_with_limit(std::chrono::milliseconds limit) {
  auto client = make_http_client({limit, kFetchBodyLimit});
  if (!client) ADD_FAILURE() << client.error().one_line();
  return std::move(client).value();
}

std::vector<std::string> header_names(const ReceivedRequest& seen) {
  std::vector<std::string> names;
  for (const auto& [name, value] : seen.headers) names.push_back(name);
  return names;
}

TEST(StatusTextTest, CodeAndReasonPhrase) {
  const std::pair<long, const char*> cases[] = {
      {200, "200 OK"},
      {204, "204 No Content"},
      {299, "299 <unknown status code>"},
      {300, "300 Multiple Choices"},
      {301, "301 Moved Permanently"},
      {404, "404 Not Found"},
      {409, "409 Conflict"},
      {429, "429 Too Many Requests"},
      {500, "500 Internal Server Error"},
      {503, "503 Service Unavailable"},
      {599, "599 <unknown status code>"},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(status_text(code), text);
}

// GET /<status>/<length>[/endless] answers with that status and `length` bytes of "x", or
// repeats them without end.
void serve_sized_bodies(TestServer& server) {
  server.set_handler([](const ReceivedRequest& req) {
    const std::size_t slash = req.path.find('/', 1);
    const int status = std::stoi(req.path.substr(1, slash - 1));
    const std::size_t length = std::stoul(req.path.substr(slash + 1));
    std::string body(length, 'x');
    return req.path.ends_with("/endless") ? Answer::endless(status, body) : Answer::reply(status, body);
  });
}

TEST(HttpClientTest, BodyUpToTheLimitIsKeptALongerOneFailsTheRequest) {
  TestServer server;
  serve_sized_bodies(server);
  auto made = make_http_client({2s, BodyLimit::keep_at_most(1000)});
  ASSERT_TRUE(made.ok());
  HttpClient& client = *made.value();
  const std::string too_long = "response body larger than 1000 bytes";
  const struct {
    std::string path;
    std::optional<std::size_t> kept;  // none: the request fails with `too_long`
  } cases[] = {
      {"/200/1000", 1000},
      {"/200/1001", std::nullopt},
      {"/200/10", 10},              // the client is still usable
      {"/500/5000", std::nullopt},  // whatever the status
      {"/200/1000/endless", std::nullopt},
      {"/404/0", 0},
  };
  for (const auto& c : cases) {
    auto r = client.get(server.base_url() + c.path);
    if (c.kept) {
      ASSERT_TRUE(r.ok()) << c.path << ": " << r.error().one_line();
      EXPECT_EQ(r->body, std::string(*c.kept, 'x')) << c.path;
    } else {
      ASSERT_FALSE(r.ok()) << c.path;
      EXPECT_EQ(r.error().one_line(), too_long) << c.path;
    }
  }
}

// The heartbeat's client reads no body: an endless one costs it nothing past the headers. Before,
// it read to its 5 s limit; the bound is generous for a loaded machine and far below that.
TEST(HttpClientTest, DiscardedBodiesAreNotReadEvenAnEndlessOne) {
  TestServer server;
  serve_sized_bodies(server);
  auto made = make_http_client(kHeartbeatClientLimits);
  ASSERT_TRUE(made.ok());
  HttpClient& client = *made.value();

  const auto start = std::chrono::steady_clock::now();
  auto endless = client.post_json(server.base_url() + "/200/65536/endless", "{}");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  ASSERT_TRUE(endless.ok()) << endless.error().one_line();
  EXPECT_EQ(endless->status, 200);
  EXPECT_EQ(endless->body, "");

  // Any status comes back as it was, and the client goes on with a fresh connection.
  const std::pair<const char*, long> cases[] = {{"/500/5000000", 500}, {"/200/1", 200}, {"/204/0", 204}};
  for (const auto& [path, status] : cases) {
    auto r = client.post_json(server.base_url() + path, "{}");
    ASSERT_TRUE(r.ok()) << path << ": " << r.error().one_line();
    EXPECT_EQ(r->status, status) << path;
    EXPECT_EQ(r->body, "") << path;
  }
  EXPECT_EQ(server.requests().size(), 4u);
}

TEST(HttpClientTest, GetSendsNoHeadersOfItsOwn) {
  TestServer server;
  server.set_handler([](const ReceivedRequest& req) {
    return req.path == "/plain" ? Answer::reply(200, "hello") : Answer::reply(404, "");
  });

  auto client = client_with_limit(2s);
  auto r = client->get(server.base_url() + "/plain?x=1");
  ASSERT_TRUE(r.ok()) << r.error().one_line();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "hello");

  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/plain?x=1");
  EXPECT_THAT(header_names(seen[0]), ::testing::ElementsAre("Host"));
}

TEST(HttpClientTest, PostSendsTheBodyAsJsonWithoutExpectOrAccept) {
  TestServer server;
  server.set_handler([](const ReceivedRequest& req) {
    return req.path == "/pool/submit" ? Answer::reply(202, "") : Answer::reply(404, "");
  });

  // Over 1 MB, where libcurl would ask for 100-continue by default (a large block can be).
  const std::string body = "[" + std::string(2'000'000, '1') + "]";
  auto client = client_with_limit(5s);
  auto r = client->post_json(server.base_url() + "/pool/submit", body);
  ASSERT_TRUE(r.ok()) << r.error().one_line();
  EXPECT_EQ(r->status, 202);

  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].body, body);
  EXPECT_THAT(header_names(seen[0]), ::testing::UnorderedElementsAre("Host", "Content-Type", "Content-Length"));
  EXPECT_EQ(seen[0].headers.find("Content-Type")->second, "application/json");
}

TEST(HttpClientTest, OneClientReusesItsConnectionAndSwitchesMethods) {
  TestServer server;
  server.set_handler([](const ReceivedRequest& req) {
    if (req.path == "/a") return Answer::reply(200, "a");
    if (req.path == "/b") return Answer::reply(200, req.body);
    return Answer::reply(404, "");
  });

  auto client = client_with_limit(2s);
  for (int i = 0; i < 2; ++i) {
    auto post = client->post_json(server.base_url() + "/b", "{}");
    ASSERT_TRUE(post.ok());
    EXPECT_EQ(post->body, "{}");
    auto get = client->get(server.base_url() + "/a");
    ASSERT_TRUE(get.ok());
    EXPECT_EQ(get->body, "a");
  }
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[1].method, "GET");
  EXPECT_TRUE(seen[1].body.empty());
  for (const auto& s : seen) EXPECT_EQ(s.remote_port, seen[0].remote_port);
}

TEST(HttpClientTest, EveryStatusIsAResponseAndRedirectsAreNotFollowed) {
  TestServer server;
  server.set_handler([](const ReceivedRequest& req) {
    if (req.path == "/busy") return Answer::reply(500, "busy");
    if (req.path == "/moved") {
      Answer moved = Answer::reply(301, "moved");
      moved.headers = {{"Location", "/target"}};
      return moved;
    }
    if (req.path == "/target") return Answer::reply(200, "t");
    return Answer::reply(404, "");
  });

  auto client = client_with_limit(2s);
  auto busy = client->get(server.base_url() + "/busy");
  ASSERT_TRUE(busy.ok());
  EXPECT_EQ(busy->status, 500);
  EXPECT_EQ(busy->body, "busy");

  auto moved = client->get(server.base_url() + "/moved");
  ASSERT_TRUE(moved.ok());
  EXPECT_EQ(moved->status, 301);
  EXPECT_FALSE(is_success(moved->status));
  EXPECT_EQ(server.requests().size(), 2u);  // /target never asked for
}

TEST(HttpClientTest, BodyCutOffAfterTheStatusLineIsAnEmptyBody) {
  TestServer server;
  server.set_handler([](const ReceivedRequest& req) {
    // Drops the connection mid-body.
    return req.path == "/cut" ? Answer::close_mid_body(200, "{\"height\":5}", 10) : Answer::reply(404, "");
  });

  auto client = client_with_limit(2s);
  auto r = client->get(server.base_url() + "/cut");
  ASSERT_TRUE(r.ok()) << r.error().one_line();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "");
}

TEST(HttpClientTest, ServerSlowerThanTheLimitIsATransportFailure) {
  TestServer server;
  server.set_handler([](const ReceivedRequest& req) {
    return req.path == "/slow" ? Answer::reply(200, "late", 800ms) : Answer::reply(404, "");
  });

  auto client = client_with_limit(150ms);
  const auto started = std::chrono::steady_clock::now();
  auto r = client->get(server.base_url() + "/slow");
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().one_line(), HasSubstr("timed out"));
  EXPECT_LT(took, 700ms);
}

TEST(HttpClientTest, AStopCutsARequestInFlightAndFailsEveryLaterOne) {
  TestServer server;
  auto gate = std::make_shared<Gate>();
  server.set_handler([gate](const ReceivedRequest& req) {
    return req.path == "/held" ? Answer::gated(gate, 200, R"({"height": 5})") : Answer::reply(200, "ok");
  });
  StopSignal stop;
  auto made = make_stoppable_http_client(kLongPollClientLimits, stop);
  ASSERT_TRUE(made.ok()) << made.error().one_line();
  HttpClient& client = *made.value();
  ASSERT_TRUE(client.get(server.base_url() + "/other").ok());  // usable until the stop

  std::optional<Result<HttpResponse>> held;
  std::thread asking([&] { held.emplace(client.get(server.base_url() + "/held")); });
  for (int i = 0; i < 1000 && gate->waiting() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(gate->waiting(), 1);
  const auto requested = std::chrono::steady_clock::now();
  stop.request();
  asking.join();
  EXPECT_LT(std::chrono::steady_clock::now() - requested, 5s);  // not the 35 s limit, nor a 10 s wait
  ASSERT_FALSE(held->ok());
  EXPECT_EQ(held->error().one_line(), "request cancelled");

  auto later = client.post_json(server.base_url() + "/other", "{}");
  ASSERT_FALSE(later.ok());
  EXPECT_EQ(later.error().one_line(), "request cancelled");
  EXPECT_EQ(server.requests().size(), 2u);  // the later one never left
}

TEST(HttpClientTest, NoResponseCarriesLibcurlsText) {
  auto client = client_with_limit(2s);
  std::string closed_url;
  {
    TestServer server;
    server.set_handler([](const ReceivedRequest& req) {
      return req.path == "/ok" ? Answer::reply(200, "ok") : Answer::reply(404, "");
    });
    closed_url = server.base_url() + "/ok";
    ASSERT_TRUE(client->get(closed_url).ok());
  }
  // The same handle after a response: the old status must not leak into a failure.
  auto refused = client->get(closed_url);
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.error().one_line(), HasSubstr("Failed to connect"));

  const std::pair<const char*, const char*> unusable[] = {
      {"not a url/api/work", "URL using bad/illegal format"},
      {"127.0.0.1/api/work", "URL using bad/illegal format"},  // no scheme: never guessed
      {"ftp://127.0.0.1/api/work", "ftp"},
      {"http://[::1/api/work", "URL using bad/illegal format"},
  };
  for (const auto& [url, text] : unusable) {
    auto r = client->post_json(url, "{}");
    ASSERT_FALSE(r.ok()) << url;
    EXPECT_THAT(r.error().one_line(), HasSubstr(text)) << url;
  }
}

TEST(HttpClientTest, HttpsChecksTheServerCertificate) {
  char dir_template[] = "/tmp/net-tls-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  SystemCommandRunner runner;
  auto made =
      runner.run("openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                             "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                             "-keyout", dir + "/key.pem", "-out", dir + "/cert.pem"});
  ASSERT_TRUE(made.ok() && made->exit_code == 0) << (made.ok() ? made->err : made.error().one_line());

  httplib::SSLServer server((dir + "/cert.pem").c_str(), (dir + "/key.pem").c_str());
  ASSERT_TRUE(server.is_valid());
  server.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("secret", "text/plain"); });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(1ms);

  auto client = client_with_limit(2s);
  auto r = client->get("https://127.0.0.1:" + std::to_string(port) + "/");
  server.stop();
  serving.join();
  std::system(("rm -rf " + dir).c_str());
  ASSERT_FALSE(r.ok()) << "a self-signed certificate was accepted";
  EXPECT_THAT(r.error().one_line(), HasSubstr("certificate"));
}

TEST(StartupClientsTest, BuiltInOrderWithTheirLimitsAndNamedOnFailure) {
  std::vector<HttpClientLimits> limits;
  auto built = build_startup_clients([&](const HttpClientLimits& l) {
    limits.push_back(l);
    return make_http_client(l);
  });
  ASSERT_TRUE(built.ok());
  EXPECT_TRUE(built->fetch && built->submit && built->block_submit);
  const auto keep = BodyLimit::keep_at_most;
  EXPECT_EQ(limits,
            (std::vector<HttpClientLimits>{{15s, keep(128 * kMiB)}, {3s, keep(64 * kKiB)}, {20s, keep(64 * kKiB)}}));

  const std::pair<std::chrono::milliseconds, const char*> failing[] = {
      {15s, "build HTTP client"}, {3s, "build submit HTTP client"}, {20s, "build block-submit HTTP client"}};
  for (const auto& [limit, context] : failing) {
    auto r = build_startup_clients([&](const HttpClientLimits& l) -> Result<std::unique_ptr<HttpClient>> {
      if (l.time == limit) return Error("no handle");
      return make_http_client(l);
    });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().one_line(), std::string(context) + ": no handle");
  }
}

}  // namespace
}  // namespace miner::test
