// Line output. Every line goes out whole in one write(2), unbuffered, so lines from
// threads and child processes never interleave and reach pipes and journals at once.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace miner {

enum class Stream { Out, Err };

class Console {
 public:
  virtual ~Console() = default;
  // Writes `text` followed by a line feed as one line.
  virtual void line(Stream stream, std::string_view text) = 0;

  void out(std::string_view text) { line(Stream::Out, text); }
  void err(std::string_view text) { line(Stream::Err, text); }
};

// Standard output and standard error of the process. Safe to share between threads.
class StdConsole final : public Console {
 public:
  void line(Stream stream, std::string_view text) override;
};

// Starts every line with `prefix` before passing it on to `inner`; as safe to share as `inner`.
class PrefixedConsole final : public Console {
 public:
  PrefixedConsole(Console& inner, std::string prefix) : inner_(inner), prefix_(std::move(prefix)) {}
  void line(Stream stream, std::string_view text) override;

 private:
  Console& inner_;
  const std::string prefix_;
};

// Writes `data` to `fd` completely, retrying on EINTR and partial writes.
void write_all(int fd, std::string_view data);

// Keeps every line; for tests of code that prints. Not thread-safe.
class RecordingConsole final : public Console {
 public:
  struct Line {
    Stream stream;
    std::string text;
  };
  void line(Stream stream, std::string_view text) override { lines.push_back({stream, std::string(text)}); }
  std::vector<std::string> texts(Stream stream) const;
  std::vector<Line> lines;
};

}  // namespace miner
