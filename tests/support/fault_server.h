// A hand-written HTTP/1.1 server on 127.0.0.1 for fault tests: it can answer normally, but also
// hold a request without ever answering, close the connection before or in the middle of an
// answer, trickle a body slower than a client's limit, or stop listening altogether so that
// connections are refused. Every request is recorded when it has been read, before its answer.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/test_pool.h"

namespace miner::test {

struct FaultAction {
  enum class Kind {
    Reply,         // after `delay`, the status line, headers and the whole body
    Hold,          // no answer at all; the connection stays open until the client gives up
    Close,         // the connection is closed without a byte of answer
    CloseMidBody,  // headers announcing the whole body, its first `sent` bytes, then close
    Trickle,       // headers at once, then the body one byte every `interval`
    Endless,       // headers announcing 1 TiB, then the (non-empty) body over and over until the client goes
  };
  Kind kind = Kind::Reply;
  int status = 200;
  std::string body;
  std::chrono::milliseconds delay{0};
  std::size_t sent = 0;
  std::chrono::milliseconds interval{0};
  // Runs on the server's thread once the action is done (the answer sent, or the connection
  // closed); may call the server's own go_down().
  std::function<void()> then;

  static FaultAction reply(int status, std::string body, std::chrono::milliseconds delay = {});
  static FaultAction hold();
  static FaultAction close();
  static FaultAction close_mid_body(int status, std::string body, std::size_t sent);
  static FaultAction trickle(int status, std::string body, std::chrono::milliseconds interval);
  static FaultAction endless(int status, std::string body);
};

class FaultServer {
 public:
  using Handler = std::function<FaultAction(const PoolRequest&)>;

  // Listens at once on an ephemeral port; by default every request gets 404.
  FaultServer();
  ~FaultServer();
  FaultServer(const FaultServer&) = delete;
  FaultServer& operator=(const FaultServer&) = delete;

  int port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void set_handler(Handler handler);

  // Stops listening and drops every open connection: new connections are refused until
  // come_up() listens on the same port again. Callable from any thread, `then` included.
  void go_down();
  // False when the port could not be bound again.
  bool come_up();

  std::vector<PoolRequest> requests() const;
  std::vector<PoolRequest> requests_to(const std::string& path) const;
  bool wait_for(const std::function<bool(const std::vector<PoolRequest>&)>& done,
                std::chrono::milliseconds timeout) const;

 private:
  void listen_loop();
  void serve(int fd);
  bool read_request(int fd, std::string& buffer, PoolRequest& request, unsigned generation);
  bool carry_out(int fd, const FaultAction& action, unsigned generation);
  bool live(unsigned generation) const;  // the server runs and has not gone down since
  int open_listener(int port);

  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<unsigned> generation_{0};  // bumped by go_down(): connections of older ones end
  std::thread listener_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  int listen_fd_ = -1;  // -1 while down
  Handler handler_;
  std::vector<PoolRequest> requests_;
  std::vector<std::thread> connections_;
};

}  // namespace miner::test
