/*
 * Runs the stats API on one thread that polls a stop pipe, the listening socket and the open
 * connections. start() opens the socket, hands the descriptors to a new server and launches
 * loop(). Each round runs a due tick, polls until the nearest deadline, steps the connections,
 * lets answer() write the reply to a complete head, drops closed connections and only then accepts
 * new ones. Connections keeps the total and per-address counts, which only the loop's thread
 * touches.
 */
#include "app/stats_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "app/stats_connection.h"
#include "app/stats_http.h"

namespace miner {
namespace {

using Instant = StatsConnection::Instant;
using std::chrono::milliseconds;

// How long accepting pauses when the process is out of descriptors or memory.
constexpr milliseconds kAcceptPause{100};

// The client's address without its port: the key of the per-address limit.
std::string peer_of(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(address);
    // The key is the raw address, 4 bytes here and 16 for IPv6, not printable text.
    return std::string(reinterpret_cast<const char*>(&in.sin_addr), sizeof in.sin_addr);
  }
  if (address.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
    return std::string(reinterpret_cast<const char*>(&in6.sin6_addr), sizeof in6.sin6_addr);
  }
  return {};
}

// Milliseconds from `now` until `then`, rounded up, for poll().
int wait_ms(Instant now, Instant then) {
  if (then <= now) return 0;
  // Rounding down would turn the last 0.4 ms into 0 and make poll() spin until the deadline. The
  // cap keeps the value within int; a longer wait just wakes early and is worked out again.
  const auto ms = std::chrono::ceil<milliseconds>(then - now).count();
  return static_cast<int>(std::min<long long>(ms, 60'000));
}

// The connections open now and how many places each client address holds.
class Connections {
 public:
  Connections(const StatsServerLimits& limits, const std::string& token) : limits_(limits), token_(token) {}

  bool full() const { return open_.size() >= limits_.max_connections; }
  std::vector<std::unique_ptr<StatsConnection>>& open() { return open_; }

  // Takes the connection `fd` from `address`, or answers it 503 when its address holds all it may.
  void add(int fd, const sockaddr_storage& address, Instant now) {
    std::string peer = peer_of(address);
    // Creates a count of 0 for an address not seen before.
    unsigned& held = per_peer_[peer];
    if (held >= limits_.max_per_address) {
      answer_and_close(fd, plain_answer(503, "Service Unavailable"));
      // The count is 0 here only when the limit itself is 0; the entry just created must go, or
      // refused addresses would pile up.
      if (held == 0) per_peer_.erase(peer);
      return;
    }
    ++held;
    open_.push_back(std::make_unique<StatsConnection>(fd, std::move(peer), limits_, token_, now));
  }

  // Gives back the place of each closed connection and destroys it, which closes its socket.
  // Counts that reach 0 are erased, so the map holds only addresses with open connections.
  void drop_done() {
    std::erase_if(open_, [this](const std::unique_ptr<StatsConnection>& c) {
      if (!c->done()) return false;
      const auto it = per_peer_.find(c->peer());
      if (--it->second == 0) per_peer_.erase(it);
      return true;
    });
  }

 private:
  const StatsServerLimits& limits_;
  const std::string& token_;
  std::vector<std::unique_ptr<StatsConnection>> open_;
  std::map<std::string, unsigned> per_peer_;
};

}  // namespace

Result<std::unique_ptr<StatsServer>> StatsServer::start(const ApiBind& bind, std::string token, Routes routes,
                                                        StatsServerLimits limits, StatsTick tick) {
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
  // Tries the resolved addresses in order and keeps the first that both binds and listens;
  // `failure` holds the latest bind or listen error.
  for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
    fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) continue;
    const int one = 1;
    // Lets a restarted process bind the port while old connections still sit in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0 || listen(fd, limits.listen_backlog) != 0) {
      failure = std::strerror(errno);
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(found);
  if (fd < 0) return Error(failure).context("listen on " + bind.host + ":" + port_text);

  sockaddr_storage local{};
  socklen_t length = sizeof local;
  // Reads back the port actually bound, since the kernel picks one when port 0 is asked for.
  getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
  const std::uint16_t port = ntohs(local.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&local)->sin6_port
                                                               : reinterpret_cast<sockaddr_in*>(&local)->sin_port);
  int stop[2];
  if (pipe2(stop, O_CLOEXEC) != 0) {
    close(fd);
    return Error(std::strerror(errno)).context("create the stats server's stop pipe");
  }
  std::unique_ptr<StatsServer> server(
      new StatsServer(fd, stop[0], stop[1], port, std::move(token), std::move(routes), limits, std::move(tick)));
  // Started only once the constructor is done, so loop() finds every member set. The raw pointer
  // stays valid because the destructor joins the thread first.
  server->loop_ = std::thread([s = server.get()] { s->loop(); });
  return server;
}

StatsServer::StatsServer(int listen_fd, int stop_read, int stop_write, std::uint16_t port, std::string token,
                         Routes routes, StatsServerLimits limits, StatsTick tick)
    : listen_fd_(listen_fd),
      stop_read_(stop_read),
      stop_write_(stop_write),
      port_(port),
      token_(std::move(token)),
      routes_(std::move(routes)),
      limits_(limits),
      tick_(std::move(tick)) {}

StatsServer::~StatsServer() {
  const char byte = 1;
  // The byte wakes poll() even when it waits without a time limit. The descriptors are closed only
  // after the join, as the loop may still be using them.
  ssize_t ignored = write(stop_write_, &byte, 1);
  (void)ignored;
  if (loop_.joinable()) loop_.join();
  close(listen_fd_);
  close(stop_read_);
  close(stop_write_);
}

void StatsServer::loop() {
  Connections connections(limits_, token_);
  std::vector<pollfd> fds;
  Instant accept_paused_until{};
  const bool ticking = tick_.run && tick_.period > Instant::duration::zero();
  Instant next_tick = std::chrono::steady_clock::now();
  for (;;) {
    Instant now = std::chrono::steady_clock::now();
    // The first round ticks at once, since next_tick starts at the present. With a period of 10 s,
    // a tick due at 100 s but met at 125 s moves next_tick to 130 s.
    if (ticking && now >= next_tick) {
      tick_.run();
      // The next whole period from the first, missed ones skipped.
      next_tick += tick_.period * ((now - next_tick) / tick_.period + 1);
    }
    const bool accepting = !connections.full() && now >= accept_paused_until;
    Instant wake = ticking ? next_tick : Instant::max();
    // While accepting is paused the listening socket is not polled, so the end of the pause has to
    // wake the loop.
    if (!connections.full() && !accepting) wake = std::min(wake, accept_paused_until);
    fds.clear();
    fds.push_back({stop_read_, POLLIN, 0});
    // The slot is kept even when not accepting, so that connections start at index 2. Clients
    // meanwhile wait in the listen backlog.
    fds.push_back({accepting ? listen_fd_ : -1, POLLIN, 0});  // poll() skips a negative descriptor
    for (const auto& c : connections.open()) {
      fds.push_back({c->fd(), c->events(), 0});
      wake = std::min(wake, c->deadline());
    }
    const int timeout = wake == Instant::max() ? -1 : wait_ms(now, wake);
    if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) return;
    if (fds[0].revents != 0) return;

    // poll() may have slept for long, so deadlines are judged by a fresh time.
    now = std::chrono::steady_clock::now();
    auto& open = connections.open();
    for (std::size_t i = 0; i < open.size(); ++i) {
      StatsConnection& c = *open[i];
      // fds[i + 2] belongs to open[i] only while the list is unchanged, so dropping and accepting
      // wait until after this loop.
      c.step(fds[i + 2].revents, now);
      if (c.wants_answer()) c.answer(answer(c.request()), now);
    }
    connections.drop_done();

    if ((fds[1].revents & POLLIN) == 0) continue;
    // A bounded number per round, so a flood of refusals cannot hold up the open connections.
    for (unsigned taken = 0; taken < limits_.max_connections && !connections.full(); ++taken) {
      sockaddr_storage address{};
      socklen_t size = sizeof address;
      const int fd = accept4(listen_fd_, reinterpret_cast<sockaddr*>(&address), &size, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) {
        connections.add(fd, address, now);
        continue;
      }
      if (errno == EINTR || errno == ECONNABORTED) continue;
      // The waiting client keeps the listening socket readable, so without a pause poll() would
      // return at once, round after round.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
        accept_paused_until = now + kAcceptPause;
      break;  // nothing more waiting (EAGAIN), or nothing to be done about it now
    }
  }
}

std::string StatsServer::answer(const RequestHeadReader& request) const {
  const std::string_view head = request.head();
  const std::string_view line = head.substr(0, head.find("\r\n"));
  const std::size_t sp1 = line.find(' ');
  // For "GET /summary?x=1 HTTP/1.1" the spaces are at 3 and 16, and the target is cut to
  // "/summary".
  const std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.substr(sp2 + 1).substr(0, 5) != "HTTP/")
    return plain_answer(400, "Bad Request");
  const std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  target = target.substr(0, target.find('?'));

  // Checked before the method and the route, so a client without the token gets 401 whether or not
  // the path exists.
  if (!request.authorized()) return unauthorized_answer(target);
  if (method != "GET") return plain_answer(405, "Method Not Allowed", "Allow: GET\r\n");
  const auto route = routes_.find(std::string(target));
  if (route == routes_.end()) return plain_answer(404, "Not Found");
  // Runs on the loop's thread: the other connections wait until the document is written.
  const StatsDocument doc = route->second();
  return http_answer(200, "OK", doc.content_type, doc.body, doc.headers);
}

}  // namespace miner
