// A real HTTP server on 127.0.0.1 with an ephemeral port, for tests of code that talks
// HTTP. Register handlers with on_get/on_post, then start(); every request that reaches a
// handler is recorded (raw request target, headers, body) before the handler runs.
#pragma once

#include <httplib.h>

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace miner {

class LoopbackServer {
 public:
  struct Seen {
    std::string method;
    std::string target;                               // path and query as sent
    std::multimap<std::string, std::string> headers;  // only those the client sent
    std::string body;
    int remote_port = 0;  // the client's side of the connection
  };

  LoopbackServer();
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  void on_get(const std::string& pattern, httplib::Server::Handler handler);
  void on_post(const std::string& pattern, httplib::Server::Handler handler);
  // For settings beyond handlers (timeouts, keep-alive), before start().
  httplib::Server& server() { return server_; }
  // Binds and serves from a background thread; returns once requests can be accepted.
  void start();
  // "http://127.0.0.1:<port>", no trailing slash.
  std::string base_url() const;
  int port() const { return port_; }
  std::vector<Seen> requests() const;

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = -1;
  mutable std::mutex mutex_;
  std::vector<Seen> seen_;

  httplib::Server::Handler recording(httplib::Server::Handler handler);
};

}  // namespace miner
