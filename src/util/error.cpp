/*
 * Grows a chain of causes, outermost first, and renders it on one line or several.
 */
#include "util/error.h"

namespace miner {

Error Error::context(std::string outer) const& {
  Error copy = *this;
  return std::move(copy).context(std::move(outer));
}

Error Error::context(std::string outer) && {
  // The old message goes in front before outer replaces it: "a" wrapped as "b", then "c", holds
  // message "c" and causes "b", "a".
  causes_.insert(causes_.begin(), std::move(message_));
  message_ = std::move(outer);
  return std::move(*this);
}

std::string Error::one_line() const {
  std::string text = message_;
  for (const std::string& cause : causes_) {
    text += ": ";
    text += cause;
  }
  return text;
}

std::string Error::multi_line() const {
  std::string text = message_;
  if (causes_.empty()) return text;
  text += "\n\nCaused by:";
  const bool numbered = causes_.size() > 1;
  for (std::size_t i = 0; i < causes_.size(); ++i) {
    text += "\n    ";
    if (numbered) text += std::to_string(i) + ": ";
    text += causes_[i];
  }
  return text;
}

}  // namespace miner
