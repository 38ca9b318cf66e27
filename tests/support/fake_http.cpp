/*
 * Records each GET or POST, then answers it from the script of its URL, that of its path, the
 * default reply, or an error naming the request, in that order. Both methods go through answer(),
 * which takes the lock once to record and again to pick the reply.
 */
#include "support/fake_http.h"

namespace miner::test {
namespace {

// `url` up to its query or fragment.
std::string without_query(const std::string& url) { return url.substr(0, url.find_first_of("?#")); }

}  // namespace

std::string url_path(const std::string& url) {
  const std::string base = without_query(url);
  const std::size_t scheme_end = base.find("://");
  const std::size_t authority = scheme_end == std::string::npos ? 0 : scheme_end + 3;
  const std::size_t slash = base.find('/', authority);
  return slash == std::string::npos ? std::string("/") : base.substr(slash);
}

void FakeHttpClient::set_reply(const std::string& target, Reply reply) {
  std::lock_guard lock(mutex_);
  scripts_[target].standing = std::move(reply);
}

void FakeHttpClient::queue_reply(const std::string& target, Reply reply) {
  std::lock_guard lock(mutex_);
  scripts_[target].queued.push_back(std::move(reply));
}

void FakeHttpClient::set_default_reply(Reply reply) {
  std::lock_guard lock(mutex_);
  default_reply_ = std::move(reply);
}

std::vector<RecordedRequest> FakeHttpClient::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<std::string> FakeHttpClient::urls() const {
  std::vector<std::string> out;
  for (const RecordedRequest& r : requests()) out.push_back(r.url);
  return out;
}

Result<HttpResponse> FakeHttpClient::get(const std::string& url) { return answer({"GET", url, {}}); }

Result<HttpResponse> FakeHttpClient::post_json(const std::string& url, const std::string& body) {
  return answer({"POST", url, body});
}

// Call with the lock held.
std::optional<FakeHttpClient::Reply> FakeHttpClient::take_reply(const std::string& key) {
  auto it = scripts_.find(key);
  if (it == scripts_.end()) return std::nullopt;
  Script& script = it->second;
  if (!script.queued.empty()) {
    Reply reply = std::move(script.queued.front());
    script.queued.pop_front();
    return reply;
  }
  // Empty when only queued replies were given and they are used up; answer() then falls back as
  // for an unknown target.
  return script.standing;
}

Result<HttpResponse> FakeHttpClient::answer(RecordedRequest request) {
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
  }
  // The mutex is not recursive, so the hook can use this client only because the lock is released.
  // A reply it sets can still answer this same request.
  if (on_request) on_request(request);

  std::optional<Reply> reply;
  {
    std::lock_guard lock(mutex_);
    reply = take_reply(without_query(request.url));
    if (!reply) reply = take_reply(url_path(request.url));
    if (!reply) reply = default_reply_;
  }
  if (!reply) return Error("no reply scripted for " + request.method + " " + request.url);
  if (reply->response) return *reply->response;
  return Error(reply->error);
}

}  // namespace miner::test
