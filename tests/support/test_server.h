// The tests' HTTP/1.1 server on 127.0.0.1, written by hand so that it can misbehave: besides
// answering normally it can hold a request without ever answering, close the connection before
// or in the middle of an answer, trickle a body slower than a client's limit, hold an answer
// until the test opens a gate, or stop listening altogether so that connections are refused.
// Every request is recorded as it was sent (raw target, headers, body, the client's port) once
// it has been read, before its answer.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace miner::test {

// One request as the server read it (FakeHttpClient keeps its own RecordedRequest).
struct ReceivedRequest {
  std::string method;
  std::string target;                               // path and query as sent
  std::string path;                                 // the target's path, percent-decoded
  std::multimap<std::string, std::string> params;   // decoded query parameters
  std::multimap<std::string, std::string> headers;  // exactly those the client sent
  std::string content_type;
  std::string body;
  int remote_port = 0;                               // the client's side of the connection
  std::chrono::steady_clock::time_point received{};  // when the whole request had arrived

  std::string param(const std::string& name) const;
};

class TestServer;

// Holds the answers gated on it (Answer::gated) until the test opens it; it stays open. The
// server's threads and the test's may use it at once.
class Gate {
 public:
  void open() { open_ = true; }
  bool is_open() const { return open_; }
  // Requests held at the gate now whose client still waits for the answer (one that gives up is
  // no longer counted, and its connection is closed).
  int waiting() const { return waiting_; }

 private:
  friend class TestServer;
  std::atomic<bool> open_{false};
  std::atomic<int> waiting_{0};
};

// What the server does with one request.
struct Answer {
  enum class Kind {
    Reply,         // once `gate` (if any) is open and then after `delay`, the status line, headers and body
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
  std::shared_ptr<Gate> gate;
  // Sent after Content-Type and Content-Length (a redirect's Location, say).
  std::vector<std::pair<std::string, std::string>> headers;
  // Runs on the server's thread once the answer is done (sent, or the connection closed); may
  // call the server's own go_down().
  std::function<void()> then;

  static Answer reply(int status, std::string body, std::chrono::milliseconds delay = {});
  // A reply held until `gate` is open, however long that takes; the server still stops or goes
  // down at once meanwhile.
  static Answer gated(std::shared_ptr<Gate> gate, int status, std::string body);
  static Answer hold();
  static Answer close();
  static Answer close_mid_body(int status, std::string body, std::size_t sent);
  static Answer trickle(int status, std::string body, std::chrono::milliseconds interval);
  static Answer endless(int status, std::string body);
};

class TestServer {
 public:
  using Handler = std::function<Answer(const ReceivedRequest&)>;

  // Listens at once on 127.0.0.1:`port` (0: an ephemeral port); by default every request gets
  // 404. port() is 0 when the port could not be bound.
  explicit TestServer(int port = 0);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>", no trailing slash.
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Callable while the server runs; requests read afterwards get the new handler.
  void set_handler(Handler handler);

  // Stops listening and drops every open connection: new connections are refused until
  // come_up() listens on the same port again. Callable from any thread, `then` included.
  void go_down();
  // False when the port could not be bound again.
  bool come_up();

  std::vector<ReceivedRequest> requests() const;
  std::vector<ReceivedRequest> requests_to(const std::string& path) const;
  // Waits until `done` holds for the recorded requests, or the timeout passes.
  bool wait_for(const std::function<bool(const std::vector<ReceivedRequest>&)>& done,
                std::chrono::milliseconds timeout) const;

 private:
  void listen_loop();
  bool read_request(int fd, std::string& buffer, ReceivedRequest& request, unsigned generation);
  bool carry_out(int fd, const Answer& answer, unsigned generation);
  // False when the server stopped or went down before `gate` opened, or the client gave up.
  bool held_at(int fd, Gate& gate, unsigned generation);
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
  std::vector<ReceivedRequest> requests_;
  std::vector<std::thread> connections_;
};

}  // namespace miner::test
