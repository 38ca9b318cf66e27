// A programmable HTTP server on 127.0.0.1 for tests: every request is recorded, every answer
// comes from a handler the test sets (and may change while the server runs).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace miner::test {

struct PoolRequest {
  std::string method;
  std::string path;
  std::multimap<std::string, std::string> params;  // decoded query parameters
  std::string body;
  std::string content_type;
  std::multimap<std::string, std::string> headers;
  std::chrono::steady_clock::time_point received{};  // when the whole request had arrived

  std::string param(const std::string& name) const;
};

struct PoolReply {
  int status = 200;
  std::string body;
  std::chrono::milliseconds delay{0};  // wait this long before answering
};

class TestPool {
 public:
  using Handler = std::function<PoolReply(const PoolRequest&)>;

  // Starts serving at once on 127.0.0.1 (`port` 0: an ephemeral port); by default every
  // request gets 404. port() is 0 when the port could not be bound.
  explicit TestPool(int port = 0);
  ~TestPool();
  TestPool(const TestPool&) = delete;
  TestPool& operator=(const TestPool&) = delete;

  int port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void set_handler(Handler handler);
  std::vector<PoolRequest> requests() const;
  std::vector<PoolRequest> requests_to(const std::string& path) const;
  // Waits until `done` holds for the recorded requests, or the timeout passes.
  bool wait_for(const std::function<bool(const std::vector<PoolRequest>&)>& done,
                std::chrono::milliseconds timeout) const;
  void stop();

 private:
  void serve(const PoolRequest& request, int& status, std::string& body);

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  Handler handler_;
  std::vector<PoolRequest> requests_;
};

}  // namespace miner::test
