// A recording console that threads share: a server's threads print, the test's thread reads
// every line so far, in order.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "util/console.h"

namespace miner::test {

class SharedConsole final : public Console {
 public:
  void line(Stream stream, std::string_view text) override;

  // Every line so far, each followed by a line feed.
  std::string text() const;
  // The lines written to `stream` so far.
  std::vector<std::string> texts(Stream stream) const;

 private:
  mutable std::mutex mutex_;
  std::vector<RecordingConsole::Line> lines_;
};

}  // namespace miner::test
