// A request head of the stats API read as its bytes arrive: line by line, never past its size
// limit, with the token checked as soon as the Authorization line is complete: as a bearer token,
// or as the password of HTTP Basic (any user name), which a browser can send.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace miner {

class RequestHeadReader {
 public:
  enum class State {
    Reading,       // the blank line that ends the head has not arrived yet
    Complete,      // head() is the request line and the headers
    TooLong,       // the limit is full and the head has not ended
    Unauthorized,  // an Authorization line with the wrong token, a malformed one, or a second one
  };

  // `limit` counts the request line, the headers and the blank line. An empty `token` asks for none.
  RequestHeadReader(std::size_t limit, std::string token);

  // How many bytes the head may still take; add() takes no more than that.
  std::size_t room() const { return limit_ - bytes_.size(); }
  // Takes bytes that arrived (at most room()) while Reading; returns the new state.
  State add(std::string_view bytes);
  State state() const { return state_; }

  // The request line and each header, every one ending in CRLF, without the blank line.
  std::string_view head() const { return std::string_view(bytes_).substr(0, head_size_); }
  // Whether the request line has ended (so a head that is TooLong is so in its headers).
  bool request_line_complete() const { return request_line_complete_; }
  // The path the request line asks for, without its query; empty before the line has ended or
  // when it has no target.
  const std::string& path() const { return path_; }
  // Whether the head carried the right token, or none was asked for.
  bool authorized() const { return token_.empty() || authorization_lines_ == 1; }

 private:
  void take_request_line(std::string_view line);
  void take_line(std::string_view line);

  const std::size_t limit_;
  const std::string token_;
  std::string bytes_;
  std::size_t line_start_ = 0;  // where the line not ended yet begins
  std::size_t searched_ = 0;    // bytes before this have been searched for a line end
  std::size_t head_size_ = 0;
  bool request_line_complete_ = false;
  std::string path_;
  unsigned authorization_lines_ = 0;
  State state_ = State::Reading;
};

// Equal texts, in a time that depends on `expected`'s length only.
bool constant_time_equal(std::string_view given, std::string_view expected);

// Whether the value of an Authorization header carries `token`: "Bearer TOKEN", or "Basic" with
// the base64 of "USER:TOKEN" (any user name, the password compared in constant time). Each scheme
// name in any case.
bool authorization_carries(std::string_view value, std::string_view token);

}  // namespace miner
