// A scripted HttpClient for tests: replies per URL or path, transport failures on demand,
// and a record of every request. Thread-safe, so it can also sit behind a real thread.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "net/http.h"

namespace miner::test {

struct RecordedRequest {
  std::string method;  // "GET" or "POST"
  std::string url;     // as given, query included
  std::string body;    // empty for GET
};

class FakeHttpClient final : public HttpClient {
 public:
  // What one request gets: a response, or no response with a transport error text.
  struct Reply {
    std::optional<HttpResponse> response;
    std::string error;

    static Reply status(long code, std::string body = {}) { return Reply{HttpResponse{code, std::move(body)}, {}}; }
    static Reply transport_failure(std::string text = "Couldn't connect to server (fake)") {
      return Reply{std::nullopt, std::move(text)};
    }
  };

  // A target is a URL without its query ("http://h:1/pool/work") or just a path
  // ("/pool/work"); the query and fragment never take part in matching, the whole URL is
  // tried before the path. Queued replies are used once each, in order, before the
  // standing reply of the same target; the default reply answers everything unmatched
  // (initially a transport failure naming the request).
  void set_reply(const std::string& target, Reply reply);
  void queue_reply(const std::string& target, Reply reply);
  void set_default_reply(Reply reply);

  // Runs for each request after it is recorded and before it is answered, outside the
  // lock: a test can advance a fake clock, change a cell or check state there.
  std::function<void(const RecordedRequest&)> on_request;

  std::vector<RecordedRequest> requests() const;
  std::vector<std::string> urls() const;

  Result<HttpResponse> get(const std::string& url) override;
  Result<HttpResponse> post_json(const std::string& url, const std::string& body) override;

 private:
  struct Script {
    std::deque<Reply> queued;
    std::optional<Reply> standing;
  };
  Result<HttpResponse> answer(RecordedRequest request);
  std::optional<Reply> take_reply(const std::string& key);

  mutable std::mutex mutex_;
  std::map<std::string, Script> scripts_;
  std::optional<Reply> default_reply_;
  std::vector<RecordedRequest> requests_;
};

// The path of `url`: after the authority, before any "?" or "#"; "/" when there is none.
std::string url_path(const std::string& url);

}  // namespace miner::test
