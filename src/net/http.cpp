#include "net/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <new>
#include <optional>
#include <utility>

#include "util/printable.h"
#include "util/stop_signal.h"

namespace miner {
namespace {

// libcurl's global state, set up once for the whole process and never torn down: threads
// that are never stopped may use their handles until the process ends.
CURLcode global_init_status() {
  static std::once_flag once;
  static CURLcode status = CURLE_OK;
  std::call_once(once, [] { status = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return status;
}

// Owns one parsed URL for the duration of a transfer.
struct UrlHandle {
  CURLU* handle = curl_url();
  ~UrlHandle() { curl_url_cleanup(handle); }
  UrlHandle() = default;
  UrlHandle(const UrlHandle&) = delete;
  UrlHandle& operator=(const UrlHandle&) = delete;
};

// The longest one wait of a transfer for its sockets; libcurl's own timers (the time limit among
// them) end it sooner, and so does a stop request, which wakes it.
constexpr int kLongestSocketWaitMs = 10'000;

// Runs each transfer on a multi handle of its own, which keeps the connection between requests
// and whose wait a stop request can wake from another thread.
class CurlClient final : public HttpClient {
 public:
  explicit CurlClient(const StopSignal* stop) : stop_(stop) {}
  CurlClient(const CurlClient&) = delete;
  CurlClient& operator=(const CurlClient&) = delete;
  ~CurlClient() override {
    wake_.reset();  // no wake-up may reach the multi handle once it goes
    if (easy_ != nullptr) curl_easy_cleanup(easy_);
    if (multi_ != nullptr) curl_multi_cleanup(multi_);
    curl_slist_free_all(get_headers_);
    curl_slist_free_all(post_headers_);
  }

  Status init(const HttpClientLimits& limits);

  Result<HttpResponse> get(const std::string& url) override { return perform(url, nullptr); }
  Result<HttpResponse> post_json(const std::string& url, const std::string& body) override {
    return perform(url, &body);
  }

 private:
  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self);
  Result<HttpResponse> perform(const std::string& url, const std::string* post_body);
  // The transfer set up on the easy handle, run to its end; an error only when it was cancelled
  // or the multi handle failed, the transfer's own code otherwise.
  Result<CURLcode> transfer();
  bool stop_requested() const { return stop_ != nullptr && stop_->requested(); }
  Error transport_error(CURLcode code) const;
  bool keep_body(const char* data, std::size_t size);

  const StopSignal* stop_;
  StopSignal::Hook wake_;
  CURLM* multi_ = nullptr;
  CURL* easy_ = nullptr;
  curl_slist* get_headers_ = nullptr;
  curl_slist* post_headers_ = nullptr;
  char error_text_[CURL_ERROR_SIZE] = {};
  BodyLimit body_limit_;
  std::string body_;
  bool body_too_large_ = false;  // this transfer was ended at the body limit
};

// Appends to `list`; false when out of memory (the list is then left as it was).
bool append_header(curl_slist*& list, const char* header) {
  curl_slist* grown = curl_slist_append(list, header);
  if (grown == nullptr) return false;
  list = grown;
  return true;
}

Status CurlClient::init(const HttpClientLimits& limits) {
  body_limit_ = limits.body;
  if (const CURLcode code = global_init_status(); code != CURLE_OK)
    return Error(std::string("initialise libcurl: ") + curl_easy_strerror(code));
  multi_ = curl_multi_init();
  if (multi_ == nullptr) return Error("curl_multi_init failed");
  easy_ = curl_easy_init();
  if (easy_ == nullptr) return Error("curl_easy_init failed");

  // "Header:" with nothing after the colon removes a header libcurl would add itself:
  // Accept: */* on every request and Expect: 100-continue on larger bodies.
  if (!append_header(get_headers_, "Accept:") || !append_header(post_headers_, "Content-Type: application/json") ||
      !append_header(post_headers_, "Accept:") || !append_header(post_headers_, "Expect:"))
    return Error("out of memory building request headers");

  CURLcode code = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (code == CURLE_OK) code = curl_easy_setopt(easy_, option, value);
  };
  set(CURLOPT_NOSIGNAL, 1L);  // used from several threads: no SIGALRM-based timeouts
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(limits.time.count()));
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_ERRORBUFFER, error_text_);
  set(CURLOPT_WRITEFUNCTION, &CurlClient::on_body);
  set(CURLOPT_WRITEDATA, static_cast<void*>(this));
  if (code != CURLE_OK) return Error(std::string("configure libcurl handle: ") + curl_easy_strerror(code));
  if (stop_ != nullptr) wake_ = stop_->on_request([multi = multi_] { curl_multi_wakeup(multi); });
  return ok_status();
}

std::size_t CurlClient::on_body(char* data, std::size_t size, std::size_t count, void* self) {
  const std::size_t bytes = size * count;
  return static_cast<CurlClient*>(self)->keep_body(data, bytes) ? bytes : 0;  // 0 aborts the transfer
}

// Holds at most the limit: the string takes the length the headers announce, within the limit, at
// the first byte, with kBodySpareBytes beyond it (so a big document is neither copied as it grows
// nor held at twice its length), and otherwise grows by doubling, but never past the limit. A
// discarding client ends the transfer at the first byte of a body: the status line has come, so the
// request is a response with no body however long the body would have run.
bool CurlClient::keep_body(const char* data, std::size_t size) {
  if (body_limit_.mode == BodyLimit::Mode::Discard) return false;
  if (size > body_limit_.max_bytes - body_.size()) {
    body_too_large_ = true;
    return false;
  }
  try {
    if (body_.empty()) {
      curl_off_t announced = -1;
      if (curl_easy_getinfo(easy_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK && announced > 0 &&
          static_cast<std::uint64_t>(announced) <= body_limit_.max_bytes)
        body_.reserve(static_cast<std::size_t>(announced) + kBodySpareBytes);
    }
    const std::size_t needed = body_.size() + size;
    if (needed > body_.capacity())
      body_.reserve(std::min(std::max(needed, 2 * body_.capacity()), body_limit_.max_bytes));
    body_.append(data, size);
  } catch (const std::bad_alloc&) {
    return false;  // the status line, if any, still counts
  }
  return true;
}

Result<CURLcode> CurlClient::transfer() {
  if (stop_requested()) return Error("request cancelled");
  if (const CURLMcode mc = curl_multi_add_handle(multi_, easy_); mc != CURLM_OK) return Error(curl_multi_strerror(mc));
  std::optional<Error> failed;
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi_, &running);
    if (mc == CURLM_OK && running == 0) break;
    if (mc == CURLM_OK) mc = curl_multi_poll(multi_, nullptr, 0, kLongestSocketWaitMs, nullptr);
    if (mc != CURLM_OK) {
      failed = Error(curl_multi_strerror(mc));
      break;
    }
    if (stop_requested()) {
      failed = Error("request cancelled");
      break;
    }
  }
  CURLcode code = CURLE_OK;
  int left = 0;
  while (const CURLMsg* message = curl_multi_info_read(multi_, &left))
    if (message->msg == CURLMSG_DONE && message->easy_handle == easy_) code = message->data.result;
  curl_multi_remove_handle(multi_, easy_);  // ends a transfer still running
  if (failed) return std::move(*failed);
  return code;
}

Error CurlClient::transport_error(CURLcode code) const {
  if (error_text_[0] != '\0') return Error(printable(error_text_));
  return Error(curl_easy_strerror(code));
}

Result<HttpResponse> CurlClient::perform(const std::string& url, const std::string* post_body) {
  // Parsed up front, strictly: libcurl would otherwise guess a scheme for a URL without one.
  UrlHandle parsed;
  if (parsed.handle == nullptr) return Error("out of memory parsing URL");
  if (const CURLUcode uc = curl_url_set(parsed.handle, CURLUPART_URL, url.c_str(), 0); uc != CURLUE_OK)
    return Error(std::string(curl_easy_strerror(CURLE_URL_MALFORMAT)) + ": " + curl_url_strerror(uc));

  error_text_[0] = '\0';
  body_.clear();
  body_too_large_ = false;
  CURLcode code = curl_easy_setopt(easy_, CURLOPT_CURLU, parsed.handle);
  if (code == CURLE_OK && post_body == nullptr) {
    code = curl_easy_setopt(easy_, CURLOPT_HTTPGET, 1L);
    if (code == CURLE_OK) code = curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, get_headers_);
  } else if (code == CURLE_OK) {
    code = curl_easy_setopt(easy_, CURLOPT_POST, 1L);
    if (code == CURLE_OK) code = curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, post_body->data());
    if (code == CURLE_OK)
      code = curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post_body->size()));
    if (code == CURLE_OK) code = curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, post_headers_);
  }
  long status = 0;
  std::optional<Error> failed;  // cancelled, or the multi handle failed
  if (code == CURLE_OK) {
    Result<CURLcode> done = transfer();
    if (done)
      code = *done;
    else
      failed = std::move(done).error();
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
  }
  // The handle must not keep pointing at the URL and body that die with this call.
  curl_easy_setopt(easy_, CURLOPT_CURLU, static_cast<CURLU*>(nullptr));
  curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, static_cast<const char*>(nullptr));

  // Taken out whatever the outcome, so that an idle client holds no body.
  std::string body = std::exchange(body_, std::string());
  if (failed) return std::move(*failed);
  if (body_too_large_) return Error("response body larger than " + std::to_string(body_limit_.max_bytes) + " bytes");
  if (code == CURLE_OK) return HttpResponse{status, std::move(body)};
  // A status line came back but the body could not be read: a response with no body.
  if (status != 0) return HttpResponse{status, std::string()};
  return transport_error(code);
}

}  // namespace

namespace {

Result<std::unique_ptr<HttpClient>> make_curl_client(const HttpClientLimits& limits, const StopSignal* stop) {
  auto client = std::make_unique<CurlClient>(stop);
  if (Status s = client->init(limits); !s) return std::move(s).error();
  return std::unique_ptr<HttpClient>(std::move(client));
}

}  // namespace

Result<std::unique_ptr<HttpClient>> make_http_client(const HttpClientLimits& limits) {
  return make_curl_client(limits, nullptr);
}

Result<std::unique_ptr<HttpClient>> make_stoppable_http_client(const HttpClientLimits& limits, const StopSignal& stop) {
  return make_curl_client(limits, &stop);
}

}  // namespace miner
