// Running outside programs (nvidia-smi), behind a seam so tests can script the answers.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "util/error.h"

namespace miner {

struct CommandOutput {
  bool exited = false;  // ended normally, with exit_code
  int exit_code = -1;
  std::string out;  // standard output, whole
  std::string err;  // standard error, whole
};

// What a run gave: its output, or the error when it could not be started or was cut short by the
// runner's limits; timed_out() tells a run that the time limit cut short from the other failures.
class [[nodiscard]] CommandResult : public Result<CommandOutput> {
 public:
  using Result::Result;
  // A run that was still going at the time limit, with its error.
  static CommandResult time_out(Error error);
  bool timed_out() const { return timed_out_; }

 private:
  bool timed_out_ = false;
};

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // Runs `program` (found through PATH) with `args`, standard input closed, and waits for it.
  // Fails when the program cannot be started, and when a run is cut short by the runner's limits.
  virtual CommandResult run(const std::string& program, const std::vector<std::string>& args) = 0;
};

// What one run may take. A run that goes on past `time_limit` (draining its output and waiting
// for it to end both count), or prints more than `output_cap` bytes on its two streams together,
// is killed and fails.
struct CommandLimits {
  std::chrono::milliseconds time_limit{5000};
  std::size_t output_cap = 64 * 1024;
};

// Each child runs in a process group of its own, and inherits no descriptor but 0 to 2. However
// a run ends, what the child started ends with it before the child is reaped: its process group
// is killed; a run cut short also takes the processes below the child that left the group
// (setsid) and every process that still holds the child's output open (util/process_tree.h).
class SystemCommandRunner final : public CommandRunner {
 public:
  explicit SystemCommandRunner(CommandLimits limits = {}) : limits_(limits) {}
  CommandResult run(const std::string& program, const std::vector<std::string>& args) override;

 private:
  CommandLimits limits_;
};

}  // namespace miner
