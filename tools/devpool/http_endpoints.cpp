#include "http_endpoints.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace miner::devpool {
namespace {

std::optional<std::string> param(const httplib::Request& req, const char* name) {
  if (!req.has_param(name)) return std::nullopt;
  return req.get_param_value(name);
}

void send(httplib::Response& res, const Reply& reply) {
  res.status = reply.status;
  if (!reply.document) {
    res.set_content(reply.body, reply.content_type.c_str());
    return;
  }
  // Written straight from the tip's document: a work document is megabytes, copied per request
  // it would take longer than it takes to send.
  res.set_content_provider(
      reply.document->size(), reply.content_type.c_str(),
      [document = reply.document](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        return sink.write(document->data() + offset, length);
      });
}

// Answers `status` with `body` and ends the connection once the answer is out. The library
// keeps a connection after any answer a handler gives, so the answer goes out through a content
// provider that reports failure after writing it, which makes the library close the connection.
void send_and_close(httplib::Response& res, int status, std::string body) {
  res.status = status;
  res.set_header("Connection", "close");
  const std::size_t size = body.size();
  res.set_content_provider(size, "text/plain",
                           [body = std::move(body)](std::size_t, std::size_t, httplib::DataSink& sink) {
                             sink.write(body.data(), body.size());
                             return false;
                           });
}

// The methods whose requests the library reads a body for.
bool may_carry_body(const std::string& method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE" || method == "PRI";
}

struct BodyRoute {
  const char* path;
  Reply (Devpool::*handle)(std::string_view body);
};

constexpr std::array<BodyRoute, 4> kBodyRoutes = {{
    {"/pool/heartbeat", &Devpool::heartbeat},
    {"/pool/share", &Devpool::share},
    {"/pool/submit", &Devpool::block},
    {"/api/internal/submit_batch", &Devpool::node_block},
}};

bool is_body_route(const httplib::Request& req) {
  if (req.method != "POST") return false;
  for (const BodyRoute& route : kBodyRoutes)
    if (req.path == route.path) return true;
  return false;
}

// The body as decoded by the library (chunked framing and Content-Encoding undone), taken
// only up to kMaxBodyBytes: one more decoded byte stops the reading, and with it the inflating.
// On failure the connection is answered and ended.
std::optional<std::string> read_body(const httplib::ContentReader& reader, httplib::Response& res) {
  std::string body;
  bool too_large = false;
  const bool read = reader([&](const char* data, std::size_t size) {
    if (size > kMaxBodyBytes - body.size()) {
      too_large = true;
      return false;
    }
    body.append(data, size);
    return true;
  });
  if (read) return body;
  // The library's own 413 for a Content-Length past the limit, or ours past it decoded.
  if (too_large || res.status == 413) {
    send_and_close(res, 413, "too large");
  } else {
    send_and_close(res, 400, "malformed");
  }
  return std::nullopt;
}

}  // namespace

void route_endpoints(httplib::Server& server, Devpool& pool) {
  // The library's own check, on the Content-Length as sent; read_body checks the decoded size.
  server.set_payload_max_length(kMaxBodyBytes);
  server.set_read_timeout(kReadTimeoutSeconds);
  server.set_write_timeout(kWriteTimeoutSeconds);
  // SO_REUSEADDR for a quick restart, but not the library's default SO_REUSEPORT: with it a
  // second devpool (or a forgotten one) would share the port and the kernel would split miners'
  // requests between the two.
  server.set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // An idle kept-alive connection holds up stop() this long; clients reconnect when it closes.
  server.set_keep_alive_timeout(1);
  // Runs before the library reads any body: one for a route that takes none is never read,
  // since the library would read it whole, decoded, into memory before finding no handler.
  // A multipart body would be read into parts no route reads, outside read_body's limit.
  server.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    if (!may_carry_body(req.method)) return httplib::Server::HandlerResponse::Unhandled;
    if (!is_body_route(req)) {
      send_and_close(res, 404, "not found");
    } else if (req.is_multipart_form_data()) {
      send_and_close(res, 400, "malformed");
    } else {
      return httplib::Server::HandlerResponse::Unhandled;
    }
    return httplib::Server::HandlerResponse::Handled;
  });

  server.Get("/pool/work", [&pool](const httplib::Request& req, httplib::Response& res) {
    send(res, pool.pool_work(param(req, "address"), param(req, "worker"), param(req, "sig")));
  });
  server.Get("/pool/longpoll", [&pool](const httplib::Request& req, httplib::Response& res) {
    send(res, pool.long_poll(param(req, "height")));
  });
  server.Get("/api/work", [&pool](const httplib::Request&, httplib::Response& res) { send(res, pool.node_work()); });
  for (const BodyRoute& route : kBodyRoutes) {
    server.Post(route.path, [&pool, handle = route.handle](const httplib::Request&, httplib::Response& res,
                                                           const httplib::ContentReader& reader) {
      if (auto body = read_body(reader, res)) send(res, (pool.*handle)(*body));
    });
  }
}

}  // namespace miner::devpool
