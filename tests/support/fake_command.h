// A scripted CommandRunner: answers from the queued responses first, then with the last response
// set; records every call.
#pragma once

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "util/process.h"

namespace miner::test {

class FakeCommandRunner final : public CommandRunner {
 public:
  struct Call {
    std::string program;
    std::vector<std::string> args;
  };

  void respond(CommandOutput output) { response_ = std::move(output); }
  void fail_to_start() { response_.reset(); }

  Result<CommandOutput> run(const std::string& program, const std::vector<std::string>& args) override {
    calls.push_back({program, args});
    if (!queued.empty()) {
      CommandOutput next = std::move(queued.front());
      queued.pop_front();
      return next;
    }
    if (!response_) return Error("No such file or directory").context("run " + program);
    return *response_;
  }

  std::vector<Call> calls;
  std::deque<CommandOutput> queued;

 private:
  std::optional<CommandOutput> response_;
};

}  // namespace miner::test
