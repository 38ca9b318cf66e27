// Blocking HTTP clients: the interface the protocol code talks to, and its libcurl form.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "util/error.h"

namespace miner {

class StopSignal;  // util/stop_signal.h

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

// The request time limit of each of the program's clients.
inline constexpr std::chrono::milliseconds kFetchTimeLimit{15'000};        // fetch_client
inline constexpr std::chrono::milliseconds kSubmitTimeLimit{3'000};        // submit_client
inline constexpr std::chrono::milliseconds kBlockSubmitTimeLimit{20'000};  // block_submit_client
inline constexpr std::chrono::milliseconds kHeartbeatTimeLimit{5'000};     // heartbeat_client
inline constexpr std::chrono::milliseconds kLongPollTimeLimit{35'000};     // long_poll_client

// What a client does with response bodies: keeps each one up to `max_bytes` (a longer body
// fails the request with "response body larger than N bytes", a transport failure like any
// other), or reads no body at all: the transfer ends at the first byte of one, whatever its
// length, and the request is a response with no body.
struct BodyLimit {
  enum class Mode { Keep, Discard };
  Mode mode = Mode::Keep;
  std::size_t max_bytes = 0;

  static constexpr BodyLimit keep_at_most(std::size_t bytes) { return {Mode::Keep, bytes}; }
  static constexpr BodyLimit discard() { return {Mode::Discard, 0}; }
  friend bool operator==(const BodyLimit&, const BodyLimit&) = default;
};

inline constexpr std::size_t kKiB = 1024;
inline constexpr std::size_t kMiB = 1024 * kKiB;

// The body limit of each client. The fetch client's (work fetches and polls) is far above the
// work documents pools send (about 6 MB) and takes a 75 MB devpool template; devpool can be
// told to build larger ones still (about 450 MB at its largest transaction counts), which the
// miner refuses.
inline constexpr BodyLimit kFetchBodyLimit = BodyLimit::keep_at_most(128 * kMiB);
// A kept body is received into a string with room for this many bytes past its length, where the
// headers announce the length: the work document reader needs that padding after its text and
// then reads the body in place, without a copy.
inline constexpr std::size_t kBodySpareBytes = 64;
inline constexpr BodyLimit kSubmitBodyLimit = BodyLimit::keep_at_most(64 * kKiB);
inline constexpr BodyLimit kBlockSubmitBodyLimit = BodyLimit::keep_at_most(64 * kKiB);
inline constexpr BodyLimit kHeartbeatBodyLimit = BodyLimit::discard();
inline constexpr BodyLimit kLongPollBodyLimit = BodyLimit::keep_at_most(64 * kKiB);

// The settings made on one client; there are no others.
struct HttpClientLimits {
  std::chrono::milliseconds time;  // bounds each whole request, body included
  BodyLimit body;
  friend bool operator==(const HttpClientLimits&, const HttpClientLimits&) = default;
};

inline constexpr HttpClientLimits kFetchClientLimits{kFetchTimeLimit, kFetchBodyLimit};
inline constexpr HttpClientLimits kSubmitClientLimits{kSubmitTimeLimit, kSubmitBodyLimit};
inline constexpr HttpClientLimits kBlockSubmitClientLimits{kBlockSubmitTimeLimit, kBlockSubmitBodyLimit};
inline constexpr HttpClientLimits kHeartbeatClientLimits{kHeartbeatTimeLimit, kHeartbeatBodyLimit};
inline constexpr HttpClientLimits kLongPollClientLimits{kLongPollTimeLimit, kLongPollBodyLimit};

// A libcurl client for http and https URLs: one connection kept for reuse, redirects not
// followed, TLS peer and host verification on, proxies from the usual environment
// variables, no headers of its own beyond Host, Content-Length and the JSON content type.
// The first call initialises libcurl; make it on the main thread before other threads start.
Result<std::unique_ptr<HttpClient>> make_http_client(const HttpClientLimits& limits);

// The same, with requests that `stop` cuts short: a request in flight when the stop is
// requested, and every one made after, fails at once with "request cancelled", a transport
// failure like any other. `stop` must outlive the client.
Result<std::unique_ptr<HttpClient>> make_stoppable_http_client(const HttpClientLimits& limits, const StopSignal& stop);

// Builds a client with its limits; make_http_client in the program, a fake in tests.
using HttpClientFactory = std::function<Result<std::unique_ptr<HttpClient>>(const HttpClientLimits&)>;
// Builds a client with its limits whose requests `stop` cuts short; make_stoppable_http_client
// in the program.
using StoppableHttpClientFactory =
    std::function<Result<std::unique_ptr<HttpClient>>(const HttpClientLimits&, const StopSignal&)>;

// The three clients of the main thread, built at start-up in this order.
struct StartupClients {
  std::unique_ptr<HttpClient> fetch;         // both work fetches, 15 s, 128 MiB
  std::unique_ptr<HttpClient> submit;        // shares and node blocks, 3 s, 64 KiB
  std::unique_ptr<HttpClient> block_submit;  // pool blocks, 20 s, 64 KiB
};

// Fails with "build HTTP client", "build submit HTTP client" or "build block-submit HTTP
// client" around the first client's own error.
Result<StartupClients> build_startup_clients(const HttpClientFactory& make_client = make_http_client);

}  // namespace miner
