/*
 * Answers a request from the first source that has something: the path's queue of one-time
 * answers, its standing fault, then a normal answer worked out from the current height. Tests
 * change all three under the mutex while the server's threads read them.
 */
#include "support/test_pool.h"

#include "support/test_batches.h"

namespace miner::test {

TestPool::TestPool(Hash32 block_target, Hash32 share_target, int port)
    : block_target_(block_target), share_target_(share_target), server_(port) {
  // The server already listens by now; a request read before this line gets its default 404.
  server_.set_handler([this](const ReceivedRequest& r) { return normal_answer(r); });
}

void TestPool::queue(const std::string& path, std::vector<Answer> answers) {
  std::lock_guard lock(mutex_);
  for (auto& a : answers) queued_[path].push_back(std::move(a));
}

void TestPool::set_fault(const std::string& path, Answer answer) {
  std::lock_guard lock(mutex_);
  standing_[path] = std::move(answer);
}

void TestPool::clear_fault(const std::string& path) {
  std::lock_guard lock(mutex_);
  standing_.erase(path);
}

std::uint64_t TestPool::height() const {
  std::lock_guard lock(mutex_);
  return height_;
}

void TestPool::set_height(std::uint64_t height) {
  std::lock_guard lock(mutex_);
  height_ = height;
}

void TestPool::set_batch(std::uint64_t height, Batch batch) {
  std::lock_guard lock(mutex_);
  batches_[height] = std::move(batch);
}

Batch TestPool::batch_at(std::uint64_t height) const {
  std::lock_guard lock(mutex_);
  const auto it = batches_.find(height);
  return it == batches_.end() ? template_batch(height) : it->second;
}

std::string TestPool::work_body(std::uint64_t height) const {
  // Takes no lock here: batch_at() locks for itself, and the mutex is not recursive.
  return work_document(height, block_target_, share_target_, batch_at(height));
}

Answer TestPool::work_reply() const { return Answer::reply(200, work_body(height())); }

Answer TestPool::normal_answer(const ReceivedRequest& request) {
  std::uint64_t h;
  {
    // The lock covers only the lookup and the copy of the height. The normal answers below call
    // work_body() and set_height(), which lock the same mutex again.
    std::lock_guard lock(mutex_);
    auto queued = queued_.find(request.path);
    if (queued != queued_.end() && !queued->second.empty()) {
      Answer answer = std::move(queued->second.front());
      queued->second.pop_front();
      return answer;
    }
    if (auto standing = standing_.find(request.path); standing != standing_.end()) return standing->second;
    h = height_;
  }
  const std::string path = request.path;
  if (path == "/pool/work" || path == "/api/work") return Answer::reply(200, work_body(h));
  if (path == "/pool/longpoll") {
    const std::string body = "{\"height\":" + std::to_string(h) + "}";
    // At height 5, a request with height=4 or without a height is answered at once, and one with
    // height=5 after 300 ms. The body is built before the delay, so it still says 5 if the tip
    // moves meanwhile.
    if (request.param("height") != std::to_string(h)) return Answer::reply(200, body);
    return Answer::reply(200, body, std::chrono::milliseconds(300));
  }
  if (path == "/pool/submit" || path == "/api/internal/submit_batch") {
    // The submitted body is not looked at: a submission that gets the normal answer moves the tip.
    set_height(h + 1);
    return Answer::reply(200, "ok");
  }
  if (path == "/pool/share" || path == "/pool/heartbeat") return Answer::reply(200, "ok");
  return Answer::reply(404, "");
}

}  // namespace miner::test
