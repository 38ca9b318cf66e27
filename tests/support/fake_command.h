// Scripted CommandRunners. FakeCommandRunner answers from the queued responses first, then with
// the last response set (an output, a failure to start or a time-out), and records every call;
// not thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "util/clock.h"
#include "util/process.h"

namespace miner::test {

class FakeCommandRunner final : public CommandRunner {
 public:
  struct Call {
    std::string program;
    std::vector<std::string> args;
  };

  void respond(CommandOutput output) {
    response_ = std::move(output);
    time_out_ = false;
  }
  void fail_to_start() {
    response_.reset();
    time_out_ = false;
  }
  // Every run from now on reports what a run past a 5 s time limit does; with `clock`, each run
  // also moves it on by those 5 s, the time the caller waited.
  void time_out(FakeClock* clock = nullptr) {
    response_.reset();
    time_out_ = true;
    time_out_clock_ = clock;
  }

  CommandResult run(const std::string& program, const std::vector<std::string>& args) override {
    calls.push_back({program, args});
    if (!queued.empty()) {
      CommandOutput next = std::move(queued.front());
      queued.pop_front();
      return next;
    }
    if (time_out_) {
      if (time_out_clock_ != nullptr) time_out_clock_->advance(std::chrono::seconds(5));
      return CommandResult::time_out(Error("ran longer than 5000 ms").context("run " + program));
    }
    if (!response_) return Error("No such file or directory").context("run " + program);
    return *response_;
  }

  std::vector<Call> calls;
  std::deque<CommandOutput> queued;

 private:
  std::optional<CommandOutput> response_;
  bool time_out_ = false;
  FakeClock* time_out_clock_ = nullptr;
};

// A tool that hangs until the test lets it go: each run waits for release() (or for `hold` to
// pass, when it answers as a run past its time limit does), then answers `output`. For code that
// runs the tool on a thread of its own. Thread-safe.
class HeldCommandRunner final : public CommandRunner {
 public:
  HeldCommandRunner(CommandOutput output, std::chrono::milliseconds hold) : output_(std::move(output)), hold_(hold) {}

  CommandResult run(const std::string& program, const std::vector<std::string>&) override {
    std::unique_lock lock(mutex_);
    ++held_;
    changed_.notify_all();
    const bool released = changed_.wait_for(lock, hold_, [this] { return released_; });
    --held_;
    changed_.notify_all();
    if (!released) return CommandResult::time_out(Error("ran longer than 5000 ms").context("run " + program));
    return output_;
  }
  // Lets every run, held or to come, answer at once.
  void release() {
    const std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  // Waits up to `limit` for a run to be held; true when one is.
  bool wait_until_held(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [this] { return held_ > 0; });
  }
  int held() const {
    const std::lock_guard lock(mutex_);
    return held_;
  }

 private:
  const CommandOutput output_;
  const std::chrono::milliseconds hold_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  int held_ = 0;
  bool released_ = false;
};

}  // namespace miner::test
