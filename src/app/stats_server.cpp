#include "app/stats_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>

namespace miner {
namespace {

std::string response(int status, std::string_view reason, std::string_view content_type, std::string_view body,
                     std::string_view extra_header = {}) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
  out += "Content-Type: " + std::string(content_type) + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += extra_header;
  out += "Connection: close\r\n\r\n";
  out += body;
  return out;
}

std::string plain(int status, std::string_view reason, std::string_view extra_header = {}) {
  return response(status, reason, "text/plain; charset=utf-8", std::string(reason) + "\n", extra_header);
}

void send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// After an early answer the client may still be sending: read a bounded amount for a short while,
// so the close does not reset the connection before the answer arrives.
void drain_briefly(int fd) {
  shutdown(fd, SHUT_WR);
  char buf[16384];
  std::size_t total = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  while (total < 4 * 1024 * 1024 && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    total += static_cast<std::size_t>(n);
  }
}

bool lower_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// The value of header `name` in the request head, if it has exactly one.
std::optional<std::string_view> header_value(std::string_view head, std::string_view name) {
  std::optional<std::string_view> found;
  std::size_t pos = head.find("\r\n");
  while (pos != std::string_view::npos && pos + 2 < head.size()) {
    const std::size_t start = pos + 2;
    const std::size_t end = head.find("\r\n", start);
    const std::string_view line = head.substr(start, end == std::string_view::npos ? end : end - start);
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos && lower_equal(line.substr(0, colon), name)) {
      if (found) return std::nullopt;
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
      found = value;
    }
    pos = end;
  }
  return found;
}

}  // namespace

bool constant_time_equal(std::string_view given, std::string_view expected) {
  unsigned char diff = given.size() == expected.size() ? 0 : 1;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const unsigned char g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    diff |= static_cast<unsigned char>(g ^ static_cast<unsigned char>(expected[i]));
  }
  return diff == 0;
}

Result<std::unique_ptr<StatsServer>> StatsServer::start(const ApiBind& bind, std::string token, Routes routes,
                                                        StatsServerLimits limits) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  const std::string port_text = std::to_string(bind.port);
  if (const int rc = getaddrinfo(bind.host.c_str(), port_text.c_str(), &hints, &found); rc != 0)
    return Error(gai_strerror(rc)).context("resolve --api-bind host " + bind.host);
  int fd = -1;
  std::string failure = "no address";
  for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
    fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0 || listen(fd, 16) != 0) {
      failure = std::strerror(errno);
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(found);
  if (fd < 0) return Error(failure).context("listen on " + bind.host + ":" + port_text);

  sockaddr_storage local{};
  socklen_t length = sizeof local;
  getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
  const std::uint16_t port = ntohs(local.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&local)->sin6_port
                                                               : reinterpret_cast<sockaddr_in*>(&local)->sin_port);
  int stop[2];
  if (pipe2(stop, O_CLOEXEC) != 0) {
    close(fd);
    return Error(std::strerror(errno)).context("create the stats server's stop pipe");
  }
  std::unique_ptr<StatsServer> server(
      new StatsServer(fd, stop[0], stop[1], port, std::move(token), std::move(routes), limits));
  server->acceptor_ = std::thread([s = server.get()] { s->accept_loop(); });
  return server;
}

StatsServer::StatsServer(int listen_fd, int stop_read, int stop_write, std::uint16_t port, std::string token,
                         Routes routes, StatsServerLimits limits)
    : listen_fd_(listen_fd),
      stop_read_(stop_read),
      stop_write_(stop_write),
      port_(port),
      token_(std::move(token)),
      routes_(std::move(routes)),
      limits_(limits) {}

StatsServer::~StatsServer() {
  const char byte = 1;
  ssize_t ignored = write(stop_write_, &byte, 1);
  (void)ignored;
  if (acceptor_.joinable()) acceptor_.join();
  std::list<Connection> served;
  {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return active_ == 0; });
    served.swap(connections_);
  }
  for (Connection& c : served) c.thread.join();
  close(listen_fd_);
  close(stop_read_);
  close(stop_write_);
}

void StatsServer::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_read_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::list<Connection> finished;
    {
      std::lock_guard lock(mutex_);
      for (auto it = connections_.begin(); it != connections_.end();) {
        const auto next = std::next(it);
        if (it->done) finished.splice(finished.end(), connections_, it);
        it = next;
      }
      if (active_ >= limits_.max_connections) {
        send_all(fd, plain(503, "Service Unavailable"));
        close(fd);
      } else {
        ++active_;
        Connection& c = connections_.emplace_back();
        c.thread = std::thread([this, fd, &c] {
          serve(fd);
          close(fd);
          std::lock_guard done(mutex_);
          --active_;
          c.done = true;
          idle_.notify_all();
        });
      }
    }
    for (Connection& c : finished) c.thread.join();  // each has ended or is about to
  }
}

void StatsServer::serve(int fd) {
  std::string head;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limits_.read_timeout_ms);
  char buf[4096];
  for (;;) {
    if (head.find("\r\n\r\n") != std::string::npos) break;
    if (head.size() > limits_.max_request_head) {
      const bool line_done = head.find("\r\n") != std::string::npos;
      send_all(fd, line_done ? plain(431, "Request Header Fields Too Large") : plain(414, "URI Too Long"));
      drain_briefly(fd);
      return;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      send_all(fd, plain(408, "Request Timeout"));
      return;
    }
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the client went away
    head.append(buf, static_cast<std::size_t>(n));
  }
  send_all(fd, answer(head.substr(0, head.find("\r\n\r\n") + 2)));
  drain_briefly(fd);
}

std::string StatsServer::answer(const std::string& head) const {
  const std::string_view line = std::string_view(head).substr(0, head.find("\r\n"));
  const std::size_t sp1 = line.find(' ');
  const std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.substr(sp2 + 1).substr(0, 5) != "HTTP/") return plain(400, "Bad Request");
  const std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  target = target.substr(0, target.find('?'));

  if (!token_.empty()) {
    const auto auth = header_value(head, "authorization");
    const std::string_view scheme = "Bearer ";
    const bool ok = auth && auth->size() > scheme.size() && lower_equal(auth->substr(0, scheme.size()), scheme) &&
                    constant_time_equal(auth->substr(scheme.size()), token_);
    if (!ok) return plain(401, "Unauthorized", "WWW-Authenticate: Bearer\r\n");
  }
  if (method != "GET") return plain(405, "Method Not Allowed", "Allow: GET\r\n");
  const auto route = routes_.find(std::string(target));
  if (route == routes_.end()) return plain(404, "Not Found");
  const StatsDocument doc = route->second();
  return response(200, "OK", doc.content_type, doc.body);
}

}  // namespace miner
