/*
 * Splits a request head into lines as its bytes arrive and judges the credentials as soon as their
 * line ends. add() looks for line ends, gives the first line to take_request_line() and later ones
 * to take_line(), and stops at the blank line, a rejected credential or a full limit. Once the
 * state has left Reading it stays as it is, and further bytes are ignored. The helpers take a
 * Bearer or Basic value apart before the token is compared.
 */
#include "app/stats_request_head.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <optional>

namespace miner {
namespace {

bool lower_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

std::string_view trimmed(std::string_view value) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  return value;
}

// The bytes `text` encodes in standard base64 with its padding; nothing when it is not that.
std::optional<std::string> base64_decoded(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  auto sextet = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    // Only the last group may be padded: "QQ==" has padding 2 and gives one byte, "QUI=" has 1 and
    // gives two. A '=' anywhere else reaches sextet() and makes the whole text invalid.
    const std::size_t padding = last ? (text[i + 3] == '=') + (text[i + 2] == '=' && text[i + 3] == '=') : 0;
    std::uint32_t group = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      const int v = j >= 4 - padding ? 0 : sextet(text[i + j]);
      if (v < 0) return std::nullopt;
      group = group << 6 | static_cast<std::uint32_t>(v);
    }
    out += static_cast<char>(group >> 16 & 0xff);
    if (padding < 2) out += static_cast<char>(group >> 8 & 0xff);
    if (padding < 1) out += static_cast<char>(group & 0xff);
  }
  return out;
}

// The scheme's parameter when `value` is "SCHEME PARAMETER" (the scheme in any case, one space).
std::optional<std::string_view> parameter_of(std::string_view value, std::string_view scheme) {
  // The size test comes first so that value[scheme.size()] exists. It also refuses an empty
  // parameter: "Bearer " has 7 characters, not more than 6 + 1.
  if (value.size() <= scheme.size() + 1 || !lower_equal(value.substr(0, scheme.size()), scheme) ||
      value[scheme.size()] != ' ')
    return std::nullopt;
  return value.substr(scheme.size() + 1);
}

}  // namespace

bool authorization_carries(std::string_view value, std::string_view token) {
  if (const auto bearer = parameter_of(value, "Bearer")) return constant_time_equal(*bearer, token);
  const auto basic = parameter_of(value, "Basic");
  if (!basic) return false;
  const std::optional<std::string> credentials = base64_decoded(*basic);
  if (!credentials) return false;
  // The first colon ends the user name, so the password may hold colons itself: "a:b:c" gives
  // "b:c".
  const std::size_t colon = credentials->find(':');
  if (colon == std::string::npos) return false;
  return constant_time_equal(std::string_view(*credentials).substr(colon + 1), token);
}

bool constant_time_equal(std::string_view given, std::string_view expected) {
  // A length difference is noted here instead of returned, so the loop still covers all of
  // `expected`; surplus bytes in `given` are caught by this flag alone.
  unsigned char diff = given.size() == expected.size() ? 0 : 1;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const unsigned char g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    diff |= static_cast<unsigned char>(g ^ static_cast<unsigned char>(expected[i]));
  }
  return diff == 0;
}

RequestHeadReader::RequestHeadReader(std::size_t limit, std::string token) : limit_(limit), token_(std::move(token)) {
  bytes_.reserve(std::min<std::size_t>(limit, 4096));
}

RequestHeadReader::State RequestHeadReader::add(std::string_view bytes) {
  if (state_ != State::Reading) return state_;
  // Cutting at room() keeps bytes_ within the limit, without which the unsigned subtraction in
  // room() would wrap.
  bytes_.append(bytes.substr(0, room()));
  while (state_ == State::Reading) {
    // A CR at the end of what was searched may be the first half of a line end.
    const std::size_t from = std::max(line_start_, searched_ > 0 ? searched_ - 1 : 0);
    const std::size_t end = bytes_.find("\r\n", from);
    if (end == std::string::npos) {
      searched_ = bytes_.size();
      break;
    }
    const std::string_view line = std::string_view(bytes_).substr(line_start_, end - line_start_);
    const std::size_t line_start = line_start_;
    line_start_ = searched_ = end + 2;
    if (!request_line_complete_) {
      // The first line counts as the request line even when it is empty, so a leading blank line
      // does not complete the head.
      request_line_complete_ = true;
      take_request_line(line);
    } else if (line.empty()) {
      // The blank line's own start, so head() ends after the last CRLF before it: "GET / HTTP/1.1"
      // and two line ends give 16.
      head_size_ = line_start;
      state_ = State::Complete;
    } else {
      take_line(line);
    }
  }
  // Tested after the loop, so a head whose blank line exactly fills the limit is Complete.
  if (state_ == State::Reading && room() == 0) state_ = State::TooLong;
  return state_;
}

void RequestHeadReader::take_request_line(std::string_view line) {
  const std::size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos) return;
  std::string_view target = line.substr(sp1 + 1);
  target = target.substr(0, target.find(' '));
  path_ = std::string(target.substr(0, target.find('?')));
}

void RequestHeadReader::take_line(std::string_view line) {
  if (token_.empty()) return;
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos || !lower_equal(line.substr(0, colon), "authorization")) return;
  const bool right = authorization_carries(trimmed(line.substr(colon + 1)), token_);
  // A second line is refused even with the right token. The count thus stays 0 or 1, which
  // authorized() relies on.
  if (!right || authorization_lines_ > 0) {
    state_ = State::Unauthorized;
    return;
  }
  ++authorization_lines_;
}

}  // namespace miner
