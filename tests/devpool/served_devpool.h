// A devpool service behind its real HTTP routes on a free loopback port, and a plain TCP
// connection for the requests no well-behaved client sends.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "devpool_fixture.h"
#include "http_endpoints.h"

namespace miner::test {

// The server's own task queue, counting the tasks its threads are on: each is one connection,
// from its first byte read until it is closed.
class CountingTaskQueue final : public httplib::TaskQueue {
 public:
  CountingTaskQueue(httplib::TaskQueue* inner, std::shared_ptr<std::atomic<int>> running)
      : inner_(inner), running_(std::move(running)) {}
  void enqueue(std::function<void()> fn) override {
    inner_->enqueue([fn = std::move(fn), running = running_] {
      ++*running;
      fn();
      --*running;
    });
  }
  void shutdown() override { inner_->shutdown(); }
  void on_idle() override { inner_->on_idle(); }

 private:
  std::unique_ptr<httplib::TaskQueue> inner_;
  std::shared_ptr<std::atomic<int>> running_;
};

class ServedDevpool {
 public:
  explicit ServedDevpool(const devpool::DevpoolConfig& config)
      : pool_(std::make_unique<devpool::Devpool>(config, *devpool::PoolKey::from_seed(kSeed, kDomain), clock_,
                                                 console_)) {
    devpool::route_endpoints(server_, *pool_);
    server_.new_task_queue = [make = server_.new_task_queue, running = connections_served_] {
      return new CountingTaskQueue(make(), running);
    };
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) return;
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~ServedDevpool() {
    pool_->stop();
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }

  int port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  devpool::Devpool& pool() { return *pool_; }
  // Connections the server's threads are on now.
  int connections_served() const { return *connections_served_; }

 private:
  SystemClock clock_;
  StdConsole console_;
  std::unique_ptr<devpool::Devpool> pool_;
  httplib::Server server_;
  std::shared_ptr<std::atomic<int>> connections_served_ = std::make_shared<std::atomic<int>>(0);
  std::thread thread_;
  int port_ = 0;
};

// One TCP connection to 127.0.0.1:port; every call is bounded in time.
class RawConnection {
 public:
  explicit RawConnection(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return fd_ >= 0; }

  // Sends all of `bytes`; false once the peer has closed or reset the connection.
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Whether bytes (or the end of the connection) arrive within `limit`.
  bool readable_within(std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
  }

  struct Received {
    std::string bytes;
    bool closed = false;  // the server ended the connection
  };
  // What arrives until the server ends the connection or `limit` passes; with `one_response`,
  // only until one whole response (its head and Content-Length bytes of body) is in.
  Received read_until_closed(std::chrono::milliseconds limit, bool one_response = false) {
    Received r;
    const auto end = std::chrono::steady_clock::now() + limit;
    char buf[16384];
    while (!(one_response && whole_response(r.bytes))) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !readable_within(left)) break;
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        r.closed = true;
        break;
      }
      r.bytes.append(buf, static_cast<std::size_t>(n));
    }
    return r;
  }

  // Sends `request` from a second thread while reading the answer, since a server that refuses
  // a body early stops reading it; returns with the first whole response.
  Received exchange(const std::string& request, std::chrono::milliseconds limit) {
    std::thread sender([this, &request] { send(request); });
    Received r = read_until_closed(limit, true);
    if (!whole_response(r.bytes)) ::shutdown(fd_, SHUT_RDWR);  // lets a blocked sender go
    sender.join();
    return r;
  }

  // Sends `request` a piece at a time, one piece every `interval`, until a whole response is in
  // or all is sent (then waits up to `interval` more); `sent` is how much was sent by then.
  Received trickle(const std::string& request, std::size_t piece, std::chrono::milliseconds interval,
                   std::size_t& sent) {
    sent = 0;
    while (sent < request.size()) {
      const ssize_t n =
          ::send(fd_, request.data() + sent, std::min(piece, request.size() - sent), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) sent += static_cast<std::size_t>(n);
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;
      if (readable_within(interval)) break;
    }
    return read_until_closed(interval * 4, true);
  }

 private:
  static bool whole_response(const std::string& bytes) {
    const std::size_t head_end = bytes.find("\r\n\r\n");
    if (head_end == std::string::npos) return false;
    std::size_t length = 0;
    const std::size_t at = bytes.find("Content-Length: ");
    if (at != std::string::npos && at < head_end) length = std::stoul(bytes.substr(at + 16));
    return bytes.size() >= head_end + 4 + length;
  }

  int fd_;
};

}  // namespace miner::test
