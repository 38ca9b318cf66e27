// Blocking HTTP clients: the interface the protocol code talks to, and its libcurl form.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "util/error.h"

namespace miner {

// What came back once a status line arrived. A body that could not be read after the
// status line is the empty text.
struct HttpResponse {
  long status = 0;
  std::string body;
};

// 200 to 299; every other status is a failure, a 3xx included (redirects are not followed).
inline bool is_success(long status) { return status >= 200 && status <= 299; }

// "404 Not Found"; a code without a standard reason phrase gives "299 <unknown status code>".
std::string status_text(long code);

// One client, used from one thread at a time. A failed call means no response at all
// (unusable URL, no connection, the time limit passed, any other transport failure); its
// error carries the transport's own text.
class HttpClient {
 public:
  virtual ~HttpClient() = default;
  virtual Result<HttpResponse> get(const std::string& url) = 0;
  // POSTs `body` with Content-Type: application/json.
  virtual Result<HttpResponse> post_json(const std::string& url, const std::string& body) = 0;
};

// The request time limit of each of the program's clients; the only setting made on them.
inline constexpr std::chrono::milliseconds kFetchTimeLimit{15'000};        // fetch_client
inline constexpr std::chrono::milliseconds kSubmitTimeLimit{3'000};        // submit_client
inline constexpr std::chrono::milliseconds kBlockSubmitTimeLimit{20'000};  // block_submit_client
inline constexpr std::chrono::milliseconds kHeartbeatTimeLimit{5'000};     // heartbeat_client
inline constexpr std::chrono::milliseconds kLongPollTimeLimit{35'000};     // long_poll_client

// A libcurl client for http and https URLs: one connection kept for reuse, redirects not
// followed, TLS peer and host verification on, proxies from the usual environment
// variables, no headers of its own beyond Host, Content-Length and the JSON content type.
// `time_limit` bounds each whole request, body included. The first call initialises
// libcurl; make it on the main thread before other threads start.
Result<std::unique_ptr<HttpClient>> make_http_client(std::chrono::milliseconds time_limit);

// Builds a client with a time limit; make_http_client in the program, a fake in tests.
using HttpClientFactory = std::function<Result<std::unique_ptr<HttpClient>>(std::chrono::milliseconds)>;

// The three clients of the main thread, built at start-up in this order.
struct StartupClients {
  std::unique_ptr<HttpClient> fetch;         // both work fetches, 15 s
  std::unique_ptr<HttpClient> submit;        // shares and node blocks, 3 s
  std::unique_ptr<HttpClient> block_submit;  // pool blocks, 20 s
};

// Fails with "build HTTP client", "build submit HTTP client" or "build block-submit HTTP
// client" around the first client's own error.
Result<StartupClients> build_startup_clients(const HttpClientFactory& make_client = make_http_client);

}  // namespace miner
