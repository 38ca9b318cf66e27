/*
 * Keeps each printed line with its stream under one mutex and hands readers copies, so that no
 * reader holds a reference into a vector another thread may grow.
 */
#include "support/shared_console.h"

namespace miner::test {

void SharedConsole::line(Stream stream, std::string_view text) {
  std::lock_guard lock(mutex_);
  lines_.push_back({stream, std::string(text)});
}

std::string SharedConsole::text() const {
  std::lock_guard lock(mutex_);
  std::string all;
  for (const auto& l : lines_) all += l.text + "\n";
  return all;
}

std::vector<std::string> SharedConsole::texts(Stream stream) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> r;
  for (const auto& l : lines_)
    if (l.stream == stream) r.push_back(l.text);
  return r;
}

}  // namespace miner::test
