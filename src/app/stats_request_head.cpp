#include "app/stats_request_head.h"

#include <algorithm>
#include <cctype>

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

}  // namespace

bool constant_time_equal(std::string_view given, std::string_view expected) {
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
      request_line_complete_ = true;
    } else if (line.empty()) {
      head_size_ = line_start;
      state_ = State::Complete;
    } else {
      take_line(line);
    }
  }
  if (state_ == State::Reading && room() == 0) state_ = State::TooLong;
  return state_;
}

void RequestHeadReader::take_line(std::string_view line) {
  if (token_.empty()) return;
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos || !lower_equal(line.substr(0, colon), "authorization")) return;
  const std::string_view value = trimmed(line.substr(colon + 1));
  const std::string_view scheme = "Bearer ";
  const bool right = value.size() > scheme.size() && lower_equal(value.substr(0, scheme.size()), scheme) &&
                     constant_time_equal(value.substr(scheme.size()), token_);
  if (!right || authorization_lines_ > 0) {
    state_ = State::Unauthorized;
    return;
  }
  ++authorization_lines_;
}

}  // namespace miner
