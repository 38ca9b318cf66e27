// Plain TCP to a server on 127.0.0.1, for the requests no well-behaved HTTP client sends and for
// reading an answer byte for byte. Every call is bounded in time.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace miner::test {

// One TCP connection to 127.0.0.1:port.
class RawConnection {
 public:
  // From `source` when one is given: a numeric IPv4 address of this host, such as 127.0.0.2
  // (on Linux all of 127/8 is), so that a server sees the connection come from another client.
  explicit RawConnection(int port, const char* source = nullptr);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return fd_ >= 0; }

  // Sends all of `bytes`; false once the peer has closed or reset the connection.
  bool send(std::string_view bytes);

  // Whether bytes (or the end of the connection) arrive within `limit`.
  bool readable_within(std::chrono::milliseconds limit);

  struct Received {
    std::string bytes;
    bool closed = false;  // the server ended the connection
  };
  // What arrives until the server ends the connection or `limit` passes; with `one_response`,
  // only until one whole response (its head and Content-Length bytes of body) is in.
  Received read_until_closed(std::chrono::milliseconds limit, bool one_response = false);

  // Sends `request` from a second thread while reading the answer, since a server that refuses
  // a body early stops reading it; returns with the first whole response.
  Received exchange(const std::string& request, std::chrono::milliseconds limit);

  // Sends `request` a piece at a time, one piece every `interval`, until a whole response is in
  // or all is sent (then waits up to `interval` more); `sent` is how much was sent by then.
  Received trickle(const std::string& request, std::size_t piece, std::chrono::milliseconds interval,
                   std::size_t& sent);

 private:
  int fd_;
};

// "GET <path> HTTP/1.1" with "Host: 127.0.0.1", then `headers` (each ending in CRLF) and the
// blank line.
std::string get_request(const std::string& path, const std::string& headers = "");

// Sends `request` to 127.0.0.1:port and returns all that is answered until the server closes
// the connection or `limit` passes; nothing when the connection is refused.
std::optional<std::string> raw_http_exchange(int port, const std::string& request,
                                             std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace miner::test
