// Running outside programs (nvidia-smi), behind a seam so tests can script the answers.
#pragma once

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
  // Fails only when the program cannot be started.
  virtual Result<CommandOutput> run(const std::string& program, const std::vector<std::string>& args) = 0;
};

class SystemCommandRunner final : public CommandRunner {
 public:
  Result<CommandOutput> run(const std::string& program, const std::vector<std::string>& args) override;
};

}  // namespace miner
