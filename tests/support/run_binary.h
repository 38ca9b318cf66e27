// Runs an executable for a test: arguments, extra environment, captured output, a deadline.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace miner::test {

struct RunOptions {
  std::vector<std::string> args;
  std::map<std::string, std::string> env;  // set on top of the test's own environment
  std::chrono::milliseconds timeout{20000};
  // When set, the process is sent `stop_signal` as soon as this returns true for the output so far;
  // it is asked whenever output arrives and at least every 50 ms.
  std::function<bool(const std::string& out, const std::string& err)> stop_when;
  int stop_signal = SIGTERM;
  // When set, told the process's id once it is started, before any stop_when.
  std::function<void(pid_t)> on_start;
};

struct RunResult {
  int exit_status = -1;  // exit code, or -1 when ended by a signal
  int signal = 0;
  bool timed_out = false;
  bool stopped = false;  // ended by us through stop_when
  std::string out;
  std::string err;
};

RunResult run_binary(const std::string& path, const RunOptions& options);

// Lines of `text` without their line feeds.
std::vector<std::string> lines_of(const std::string& text);

}  // namespace miner::test
