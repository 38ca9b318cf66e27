#include "http_endpoints.h"

#include <optional>
#include <string>

namespace miner::devpool {
namespace {

std::optional<std::string> param(const httplib::Request& req, const char* name) {
  if (!req.has_param(name)) return std::nullopt;
  return req.get_param_value(name);
}

void send(httplib::Response& res, const Reply& reply) {
  res.status = reply.status;
  res.set_content(reply.body, reply.content_type.c_str());
}

}  // namespace

void route_endpoints(httplib::Server& server, Devpool& pool) {
  server.new_task_queue = [] { return new httplib::ThreadPool(kServerThreads); };
  server.set_payload_max_length(kMaxBodyBytes);
  // SO_REUSEADDR for a quick restart, but not the library's default SO_REUSEPORT: with it a
  // second devpool (or a forgotten one) would share the port and the kernel would split miners'
  // requests between the two.
  server.set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // An idle kept-alive connection holds up stop() this long; clients reconnect when it closes.
  server.set_keep_alive_timeout(1);

  server.Get("/pool/work", [&pool](const httplib::Request& req, httplib::Response& res) {
    send(res, pool.pool_work(param(req, "address"), param(req, "worker"), param(req, "sig")));
  });
  server.Get("/pool/longpoll", [&pool](const httplib::Request& req, httplib::Response& res) {
    send(res, pool.long_poll(param(req, "height")));
  });
  server.Post("/pool/heartbeat",
              [&pool](const httplib::Request& req, httplib::Response& res) { send(res, pool.heartbeat(req.body)); });
  server.Post("/pool/share",
              [&pool](const httplib::Request& req, httplib::Response& res) { send(res, pool.share(req.body)); });
  server.Post("/pool/submit",
              [&pool](const httplib::Request& req, httplib::Response& res) { send(res, pool.block(req.body)); });
  server.Get("/api/work", [&pool](const httplib::Request&, httplib::Response& res) { send(res, pool.node_work()); });
  server.Post("/api/internal/submit_batch",
              [&pool](const httplib::Request& req, httplib::Response& res) { send(res, pool.node_block(req.body)); });
}

}  // namespace miner::devpool
