#include "support/loopback_server.h"

#include <chrono>
#include <stdexcept>

namespace miner {
namespace {

// httplib adds these to the request's headers itself; they were never sent.
bool added_by_server(const std::string& name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT";
}

}  // namespace

LoopbackServer::LoopbackServer() {
  // A client that outlives the server holds its kept-alive connection open; stopping waits
  // for the server's side of it to time out.
  server_.set_keep_alive_timeout(1);
  // Only SO_REUSEADDR: the library's default SO_REUSEPORT would let two servers share a port.
  server_.set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
}

httplib::Server::Handler LoopbackServer::recording(httplib::Server::Handler handler) {
  return [this, handler = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
    Seen seen{req.method, req.target, {}, req.body, req.remote_port};
    for (const auto& [name, value] : req.headers)
      if (!added_by_server(name)) seen.headers.emplace(name, value);
    {
      std::lock_guard lock(mutex_);
      seen_.push_back(std::move(seen));
    }
    handler(req, res);
  };
}

void LoopbackServer::on_get(const std::string& pattern, httplib::Server::Handler handler) {
  server_.Get(pattern, recording(std::move(handler)));
}

void LoopbackServer::on_post(const std::string& pattern, httplib::Server::Handler handler) {
  server_.Post(pattern, recording(std::move(handler)));
}

LoopbackServer::~LoopbackServer() {
  server_.stop();
  if (thread_.joinable()) thread_.join();
}

void LoopbackServer::start() {
  port_ = server_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("loopback server: cannot bind 127.0.0.1");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

std::string LoopbackServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<LoopbackServer::Seen> LoopbackServer::requests() const {
  std::lock_guard lock(mutex_);
  return seen_;
}

}  // namespace miner
