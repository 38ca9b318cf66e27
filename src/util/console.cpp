#include "util/console.h"

#include <unistd.h>

#include <cerrno>

namespace miner {

void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // Nowhere left to report a failing standard stream.
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

void StdConsole::line(Stream stream, std::string_view text) {
  std::string whole;
  whole.reserve(text.size() + 1);
  whole.append(text);
  whole.push_back('\n');
  write_all(stream == Stream::Out ? STDOUT_FILENO : STDERR_FILENO, whole);
}

void PrefixedConsole::line(Stream stream, std::string_view text) {
  // A text of several lines gets the prefix on each, and still goes out in one write.
  std::string whole = prefix_;
  for (const char c : text) {
    whole.push_back(c);
    if (c == '\n') whole += prefix_;
  }
  inner_.line(stream, whole);
}

std::vector<std::string> RecordingConsole::texts(Stream stream) const {
  std::vector<std::string> out;
  for (const Line& l : lines)
    if (l.stream == stream) out.push_back(l.text);
  return out;
}

}  // namespace miner
