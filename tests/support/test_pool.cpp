#include "support/test_pool.h"

#include <httplib.h>

namespace miner::test {

std::string PoolRequest::param(const std::string& name) const {
  auto it = params.find(name);
  return it == params.end() ? std::string() : it->second;
}

TestPool::TestPool(int port) : server_(std::make_unique<httplib::Server>()) {
  handler_ = [](const PoolRequest&) { return PoolReply{404, "", {}}; };
  auto handle = [this](const httplib::Request& req, httplib::Response& res) {
    PoolRequest r;
    r.method = req.method;
    r.path = req.path;
    for (const auto& [k, v] : req.params) r.params.emplace(k, v);
    r.body = req.body;
    r.content_type = req.get_header_value("Content-Type");
    for (const auto& [k, v] : req.headers) r.headers.emplace(k, v);
    r.received = std::chrono::steady_clock::now();
    int status = 404;
    std::string body;
    serve(r, status, body);
    res.status = status;
    res.set_content(body, "application/json");
  };
  server_->Get(".*", handle);
  server_->Post(".*", handle);
  // Only SO_REUSEADDR: the library's default SO_REUSEPORT would let two servers share a port
  // and split a test's requests between them.
  server_->set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  if (port == 0) {
    port_ = server_->bind_to_any_port("127.0.0.1");
  } else if (server_->bind_to_port("127.0.0.1", port)) {
    port_ = port;
  }
  if (port_ <= 0) {
    port_ = 0;
    return;
  }
  thread_ = std::thread([this] { server_->listen_after_bind(); });
}

TestPool::~TestPool() { stop(); }

void TestPool::stop() {
  if (thread_.joinable()) {
    server_->stop();
    thread_.join();
  }
}

void TestPool::serve(const PoolRequest& request, int& status, std::string& body) {
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    handler = handler_;
  }
  changed_.notify_all();
  const PoolReply reply = handler(request);
  if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
  status = reply.status;
  body = reply.body;
}

void TestPool::set_handler(Handler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

std::vector<PoolRequest> TestPool::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<PoolRequest> TestPool::requests_to(const std::string& path) const {
  std::vector<PoolRequest> out;
  for (const PoolRequest& r : requests())
    if (r.path == path) out.push_back(r);
  return out;
}

bool TestPool::wait_for(const std::function<bool(const std::vector<PoolRequest>&)>& done,
                        std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return done(requests_); });
}

}  // namespace miner::test
