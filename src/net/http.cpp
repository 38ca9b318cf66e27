#include "net/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>
#include <new>
#include <utility>

#include "util/printable.h"

namespace miner {
namespace {

// libcurl's global state, set up once for the whole process and never torn down: the
// pool threads are detached and may use their handles until the process ends.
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

class CurlClient final : public HttpClient {
 public:
  CurlClient() = default;
  CurlClient(const CurlClient&) = delete;
  CurlClient& operator=(const CurlClient&) = delete;
  ~CurlClient() override {
    if (easy_ != nullptr) curl_easy_cleanup(easy_);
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
  Error transport_error(CURLcode code) const;
  bool keep_body(const char* data, std::size_t size);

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
  return ok_status();
}

std::size_t CurlClient::on_body(char* data, std::size_t size, std::size_t count, void* self) {
  const std::size_t bytes = size * count;
  return static_cast<CurlClient*>(self)->keep_body(data, bytes) ? bytes : 0;  // 0 aborts the transfer
}

// Holds at most the limit: the string grows by doubling, but never past it.
bool CurlClient::keep_body(const char* data, std::size_t size) {
  if (body_limit_.mode == BodyLimit::Mode::Discard) return true;
  if (size > body_limit_.max_bytes - body_.size()) {
    body_too_large_ = true;
    return false;
  }
  try {
    const std::size_t needed = body_.size() + size;
    if (needed > body_.capacity())
      body_.reserve(std::min(std::max(needed, 2 * body_.capacity()), body_limit_.max_bytes));
    body_.append(data, size);
  } catch (const std::bad_alloc&) {
    return false;  // the status line, if any, still counts
  }
  return true;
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
  if (code == CURLE_OK) {
    code = curl_easy_perform(easy_);
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
  }
  // The handle must not keep pointing at the URL and body that die with this call.
  curl_easy_setopt(easy_, CURLOPT_CURLU, static_cast<CURLU*>(nullptr));
  curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, static_cast<const char*>(nullptr));

  // Taken out whatever the outcome, so that an idle client holds no body.
  std::string body = std::exchange(body_, std::string());
  if (body_too_large_) return Error("response body larger than " + std::to_string(body_limit_.max_bytes) + " bytes");
  if (code == CURLE_OK) return HttpResponse{status, std::move(body)};
  // A status line came back but the body could not be read: a response with no body.
  if (status != 0) return HttpResponse{status, std::string()};
  return transport_error(code);
}

}  // namespace

Result<std::unique_ptr<HttpClient>> make_http_client(const HttpClientLimits& limits) {
  auto client = std::make_unique<CurlClient>();
  if (Status s = client->init(limits); !s) return std::move(s).error();
  return std::unique_ptr<HttpClient>(std::move(client));
}

}  // namespace miner
