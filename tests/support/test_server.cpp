/*
 * Serves HTTP over plain sockets with one listener thread and one thread per accepted connection.
 * A connection thread reads a request, records it, asks the handler for an Answer, carries it out
 * and runs its `then`, and goes round again only if the connection is kept. Waits for input are
 * cut into short polls, so that a thread soon notices stopping_ or a new generation_. The mutex
 * guards the listening descriptor, the handler, the records and the list of threads; handlers run
 * without it.
 */
#include "support/test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace miner::test {
namespace {

using namespace std::chrono_literals;
constexpr auto kTick = 20ms;  // how often blocked threads look at the server's state

std::string reason_phrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 404:
      return "Not Found";
    case 409:
      return "Conflict";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

// The status line and headers, announcing `length` body bytes (by default the body's own).
std::string head(const Answer& answer, std::size_t length) {
  std::string text = "HTTP/1.1 " + std::to_string(answer.status) + " " + reason_phrase(answer.status) +
                     "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(length) + "\r\n";
  for (const auto& [name, value] : answer.headers) text += name + ": " + value + "\r\n";
  return text + "\r\n";
}

std::string head(const Answer& answer) { return head(answer, answer.body.size()); }

// send() may take only part of the data, so the loop goes on with the rest. MSG_NOSIGNAL makes a
// write to a closed connection return an error instead of raising SIGPIPE, which would end the
// test program.
bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string percent_decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // An escape needs two hex digits: "%2Fa" becomes "/a", while "%G1" or a final "%4" stays as it
    // is. The casts matter because isxdigit() is undefined for negative char values.
    if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::string lowercase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Fills method, path, query parameters and headers from the request head (without its final CRLF).
bool parse_head(std::string_view text, ReceivedRequest& request) {
  const std::size_t line_end = text.find("\r\n");
  // A head without header lines has no CRLF left; substr(0, npos) then takes the whole text.
  const std::string_view line = text.substr(0, line_end);
  const std::size_t sp1 = line.find(' ');
  // The target lies between the first and the last space: in "GET /a?b=1 HTTP/1.1" they are at 3
  // and 10, which gives the six characters "/a?b=1". A line with fewer than two spaces is refused.
  const std::size_t sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return false;
  request.method = std::string(line.substr(0, sp1));
  const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  request.target = std::string(target);
  const std::size_t q = target.find('?');
  // Split first and decoded afterwards, so an escaped question mark (%3F) stays in the path. The
  // query's '&' and '=' are treated the same way.
  request.path = percent_decoded(target.substr(0, q));
  if (q != std::string_view::npos) {
    std::string_view query = target.substr(q + 1);
    while (!query.empty()) {
      const std::size_t amp = query.find('&');
      const std::string_view pair = query.substr(0, amp);
      const std::size_t eq = pair.find('=');
      // "a=1&b" gives a the value "1" and b an empty one. A repeated name keeps all its values.
      request.params.emplace(percent_decoded(pair.substr(0, eq)),
                             eq == std::string_view::npos ? std::string() : percent_decoded(pair.substr(eq + 1)));
      query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    }
  }
  std::string_view rest = line_end == std::string_view::npos ? std::string_view() : text.substr(line_end + 2);
  while (!rest.empty()) {
    const std::size_t end = rest.find("\r\n");
    const std::string_view header = rest.substr(0, end);
    const std::size_t colon = header.find(':');
    if (colon != std::string_view::npos) {
      std::string_view value = header.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      request.headers.emplace(std::string(header.substr(0, colon)), std::string(value));
      // The map keeps names as the client spelled them, so the comparison has to ignore case. A
      // later Content-Type replaces an earlier one.
      if (lowercase(std::string(header.substr(0, colon))) == "content-type") request.content_type = value;
    }
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
  }
  return true;
}

// The body's length comes from this header alone; without it the request is taken to have no body.
std::size_t content_length(const ReceivedRequest& request) {
  for (const auto& [name, value] : request.headers)
    if (lowercase(name) == "content-length") return static_cast<std::size_t>(std::strtoull(value.c_str(), nullptr, 10));
  return 0;
}

}  // namespace

Answer Answer::reply(int status, std::string body, std::chrono::milliseconds delay) {
  Answer a;
  a.status = status;
  a.body = std::move(body);
  a.delay = delay;
  return a;
}

Answer Answer::gated(std::shared_ptr<Gate> gate, int status, std::string body) {
  Answer a = reply(status, std::move(body));
  a.gate = std::move(gate);
  return a;
}

Answer Answer::hold() {
  Answer a;
  a.kind = Kind::Hold;
  return a;
}

Answer Answer::close() {
  Answer a;
  a.kind = Kind::Close;
  return a;
}

Answer Answer::close_mid_body(int status, std::string body, std::size_t sent) {
  // The whole body is stored because the announced length is taken from it: 100 bytes with `sent`
  // 10 announce 100 and deliver 10.
  Answer a = reply(status, std::move(body));
  a.kind = Kind::CloseMidBody;
  a.sent = sent;
  return a;
}

Answer Answer::endless(int status, std::string body) {
  Answer a = reply(status, std::move(body));
  a.kind = Kind::Endless;
  return a;
}

Answer Answer::trickle(int status, std::string body, std::chrono::milliseconds interval) {
  Answer a = reply(status, std::move(body));
  a.kind = Kind::Trickle;
  a.interval = interval;
  return a;
}

std::string ReceivedRequest::param(const std::string& name) const {
  // A missing parameter and an empty one look the same to the caller.
  auto it = params.find(name);
  return it == params.end() ? std::string() : it->second;
}

TestServer::TestServer(int port) {
  handler_ = [](const ReceivedRequest&) { return Answer::reply(404, ""); };
  listen_fd_ = open_listener(port);
  if (listen_fd_ >= 0) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    // With port 0 the system picks the number, so it is read back; come_up() needs it to bind the
    // same port again.
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  // Started after the handler and descriptor are set. It runs even if binding failed, and then
  // idles on descriptor -1.
  listener_ = std::thread([this] { listen_loop(); });
}

TestServer::~TestServer() {
  stopping_ = true;
  // The listener must be joined first: it may still be adding to connections_, which the loop
  // below walks through.
  listener_.join();
  // The listener has ended, so nothing adds connections any more.
  for (std::thread& t : connections_) t.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

int TestServer::open_listener(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int one = 1;
  // Lets come_up() bind the port again while earlier connections on it are still in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void TestServer::set_handler(Handler handler) {
  std::lock_guard lock(mutex_);
  // A request already recorded has its own copy of the old handler and finishes with that.
  handler_ = std::move(handler);
}

void TestServer::go_down() {
  std::lock_guard lock(mutex_);
  // Shutting a listening socket down resets its queued connections and refuses new ones; the
  // listener thread closes it.
  if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
  listen_fd_ = -1;
  // Changed under the same lock as the descriptor, so the listener reads a matching pair.
  ++generation_;
}

bool TestServer::come_up() {
  // The old socket keeps the port until the listener thread has closed it.
  for (int attempt = 0; attempt < 100; ++attempt) {
    // 100 tries, 20 ms apart, give up after about two seconds.
    const int fd = open_listener(port_);
    if (fd >= 0) {
      // Locked only for the assignment: the listener needs this mutex to close the old socket, and
      // holding it through the retries would keep the port taken.
      std::lock_guard lock(mutex_);
      listen_fd_ = fd;
      return true;
    }
    std::this_thread::sleep_for(kTick);
  }
  return false;
}

// A connection keeps the generation it was accepted under. After go_down() its number is out of
// date for good, so come_up() does not revive it.
bool TestServer::live(unsigned generation) const { return !stopping_ && generation_ == generation; }

void TestServer::listen_loop() {
  int fd = -1;
  while (!stopping_) {
    unsigned generation;
    {
      std::lock_guard lock(mutex_);
      // This thread keeps the old socket open until here, so a new socket cannot have been given
      // the same number and the comparison notices every change.
      if (fd != listen_fd_) {
        if (fd >= 0) ::close(fd);
        fd = listen_fd_;
      }
      generation = generation_;
    }
    if (fd < 0) {
      std::this_thread::sleep_for(kTick);
      continue;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(kTick.count())) <= 0 || !(p.revents & POLLIN)) continue;
    sockaddr_in peer{};
    socklen_t peer_length = sizeof peer;
    const int client = ::accept4(fd, reinterpret_cast<sockaddr*>(&peer), &peer_length, SOCK_CLOEXEC);
    if (client < 0) continue;
    const int remote_port = ntohs(peer.sin_port);
    std::lock_guard lock(mutex_);
    if (generation != generation_) {
      ::close(client);  // accepted just as the server went down
      continue;
    }
    // The thread stays in connections_ after its connection ends; the destructor joins it.
    connections_.emplace_back([this, client, generation, remote_port] {
      // Outlives the single request: bytes that arrived beyond one request are the start of the
      // next.
      std::string buffer;
      while (live(generation)) {
        ReceivedRequest request;
        if (!read_request(client, buffer, request, generation)) break;
        request.remote_port = remote_port;
        Handler handler;
        {
          std::lock_guard inner(mutex_);
          // Recorded before the handler runs, so wait_for() can see a request whose answer is
          // still held back. The handler is copied and then called without the lock, because it
          // may itself call methods that take it.
          requests_.push_back(request);
          handler = handler_;
        }
        changed_.notify_all();
        const Answer answer = handler(request);
        const bool keep = carry_out(client, answer, generation);
        // Runs even if the answer could not be sent. If it calls go_down(), live() turns false and
        // the loop ends.
        if (answer.then) answer.then();
        if (!keep) break;
      }
      ::close(client);
    });
  }
  std::lock_guard lock(mutex_);
  if (fd >= 0 && fd != listen_fd_) ::close(fd);
}

bool TestServer::read_request(int fd, std::string& buffer, ReceivedRequest& request, unsigned generation) {
  auto receive = [&]() {
    while (live(generation)) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(kTick.count())) <= 0) continue;
      char chunk[65536];
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      buffer.append(chunk, static_cast<std::size_t>(n));
      return true;
    }
    return false;
  };
  std::size_t head_end;
  while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos)
    if (!receive()) return false;
  if (!parse_head(std::string_view(buffer).substr(0, head_end), request)) return false;
  // A 40-byte head with Content-Length 5 needs 40 + 4 + 5 = 49 bytes, the 4 being the blank line's
  // "\r\n\r\n".
  const std::size_t total = head_end + 4 + content_length(request);
  while (buffer.size() < total)
    if (!receive()) return false;
  request.body = buffer.substr(head_end + 4, total - head_end - 4);
  request.received = std::chrono::steady_clock::now();
  // Removes just this request; anything after it stays for the next call.
  buffer.erase(0, total);
  return true;
}

// Returns true only when a complete answer was sent and the connection can serve another request.
// The delay and the gate count for Reply alone.
bool TestServer::carry_out(int fd, const Answer& answer, unsigned generation) {
  // Waits `d` while the server is live; false when it stopped or went down meanwhile.
  auto wait = [&](std::chrono::milliseconds d) {
    const auto until = std::chrono::steady_clock::now() + d;
    while (live(generation) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    return live(generation);
  };
  switch (answer.kind) {
    case Answer::Kind::Reply:
      if (answer.gate && !held_at(fd, *answer.gate, generation)) return false;
      return wait(answer.delay) && send_all(fd, head(answer) + answer.body);
    case Answer::Kind::Hold:
      while (live(generation)) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(kTick.count())) <= 0) continue;
        char chunk[4096];
        // What the client sends meanwhile is read and dropped; left unread, it would keep the
        // socket readable and hide the close.
        if (::recv(fd, chunk, sizeof chunk, 0) <= 0) break;  // the client gave up
      }
      return false;
    case Answer::Kind::Close:
      return false;
    case Answer::Kind::CloseMidBody:
      // The result does not matter, as the connection closes either way. A `sent` beyond the
      // body's end sends all of it.
      send_all(fd, head(answer) + answer.body.substr(0, answer.sent));
      return false;
    case Answer::Kind::Trickle:
      if (!send_all(fd, head(answer))) return false;
      // The wait comes before each byte, the first included: 10 bytes at 100 ms take about a
      // second.
      for (char c : answer.body)
        if (!wait(answer.interval) || !send_all(fd, std::string_view(&c, 1))) return false;
      return true;
    case Answer::Kind::Endless:
      if (!send_all(fd, head(answer, std::size_t{1} << 40))) return false;
      while (live(generation)) {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, static_cast<int>(kTick.count())) <= 0) continue;
        if ((p.revents & (POLLERR | POLLHUP)) != 0) return false;
        // MSG_DONTWAIT returns EAGAIN on a full socket buffer instead of blocking, so the loop
        // gets back to live(). After a partial send the body starts again from its first byte.
        if (::send(fd, answer.body.data(), answer.body.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN)
          return false;  // the client gave up
      }
      return false;
  }
  return false;
}

bool TestServer::held_at(int fd, Gate& gate, unsigned generation) {
  ++gate.waiting_;
  bool client_waits = true;
  while (client_waits && live(generation) && !gate.is_open()) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(kTick.count())) <= 0) continue;
    // Readable: the client closed (it gave up), or sent more, which is left for after the answer.
    char byte;
    // Peeking leaves the byte for read_request(). It also keeps poll() returning at once, hence
    // the sleep below, without which the loop would spin.
    const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
      client_waits = false;
    else
      std::this_thread::sleep_for(kTick);
  }
  // Reached however the loop ends, so each increment above is matched.
  --gate.waiting_;
  return client_waits && live(generation);
}

std::vector<ReceivedRequest> TestServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<ReceivedRequest> TestServer::requests_to(const std::string& path) const {
  std::vector<ReceivedRequest> out;
  // requests() locks and returns a copy, so the filtering needs no lock.
  for (const ReceivedRequest& r : requests())
    if (r.path == path) out.push_back(r);
  return out;
}

bool TestServer::wait_for(const std::function<bool(const std::vector<ReceivedRequest>&)>& done,
                          std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // `done` runs with the mutex held, so it must not call requests() or other methods that lock; it
  // should use the vector it is given. On timeout the result is its last verdict.
  return changed_.wait_for(lock, timeout, [&] { return done(requests_); });
}

}  // namespace miner::test
