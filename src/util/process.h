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

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // Runs `program` (found through PATH) with `args`, standard input closed, and waits for it.
  // Fails when the program cannot be started, and when a run is cut short by the runner's limits.
  virtual Result<CommandOutput> run(const std::string& program, const std::vector<std::string>& args) = 0;
};

// What one run may take. A run that goes on past `time_limit` (draining its output and waiting
// for it to end both count), or prints more than `output_cap` bytes on its two streams together,
// is killed with its whole process group and fails.
struct CommandLimits {
  std::chrono::milliseconds time_limit{5000};
  std::size_t output_cap = 64 * 1024;
};

// Each child runs in a process group of its own, and inherits no descriptor but 0 to 2.
class SystemCommandRunner final : public CommandRunner {
 public:
  explicit SystemCommandRunner(CommandLimits limits = {}) : limits_(limits) {}
  Result<CommandOutput> run(const std::string& program, const std::vector<std::string>& args) override;

 private:
  CommandLimits limits_;
};

}  // namespace miner
