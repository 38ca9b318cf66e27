// One accepted connection as the HTTP library's stream: every read waits at most the read
// timeout and never past the deadline of the request being read, so a client that sends a byte
// now and then cannot hold a worker longer than the deadline.
#pragma once

#include <httplib.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <string>

namespace miner::devpool {

class RequestStream final : public httplib::Stream {
 public:
  using Instant = std::chrono::steady_clock::time_point;

  // `sock` stays open, and owned by the caller, while the stream lives.
  RequestStream(socket_t sock, std::chrono::microseconds read_timeout, std::chrono::microseconds write_timeout);

  // Reads from now on, those of the next request, fail once `deadline` has passed.
  void set_deadline(Instant deadline) { deadline_ = deadline; }
  // Whether a byte of the next request is here, or arrives within `limit` and before the deadline.
  bool await_request(std::chrono::microseconds limit) const;

  bool is_readable() const override;
  bool is_writable() const override;
  ssize_t read(char* ptr, std::size_t size) override;
  ssize_t write(const char* ptr, std::size_t size) override;
  void get_remote_ip_and_port(std::string& ip, int& port) const override;
  void get_local_ip_and_port(std::string& ip, int& port) const override;
  socket_t socket() const override { return sock_; }

 private:
  // Whether `events` are ready within `limit`, and with `until_deadline` before the deadline.
  bool ready(short events, std::chrono::microseconds limit, bool until_deadline) const;

  socket_t sock_;
  std::chrono::microseconds read_timeout_;
  std::chrono::microseconds write_timeout_;
  Instant deadline_ = Instant::max();
  // The library reads a request's head a byte at a time; the socket is read a buffer at a time.
  // Bytes past one request stay here for the next one on the connection.
  std::array<char, 4096> buffer_{};
  std::size_t buffered_from_ = 0;
  std::size_t buffered_to_ = 0;
};

}  // namespace miner::devpool
