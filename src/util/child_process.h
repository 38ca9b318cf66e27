// Long-running child processes: start one, check it without blocking, signal it. Behind a
// seam so the supervisor's watch loop can be driven by scripted children in tests.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/error.h"

namespace miner {

// How a child ended.
struct ChildExit {
  bool signaled = false;  // ended by a signal rather than by exiting
  int code = 0;           // the exit code, or the signal number when signaled
  bool core_dumped = false;

  static ChildExit exited(int code) { return {false, code, false}; }
  static ChildExit killed(int signal, bool core_dumped = false) { return {true, signal, core_dumped}; }
  // From a waitpid() status of a child that has ended.
  static ChildExit from_wait_status(int status);
  bool operator==(const ChildExit&) const = default;
};

class Child {
 public:
  virtual ~Child() = default;
  // Checks the child without blocking: nothing while it runs, how it ended once it has
  // (and from then on). Fails only when the state cannot be read.
  virtual Result<std::optional<ChildExit>> try_wait() = 0;
  // Sends `signal`, unless the child is already known to have ended.
  virtual void send_signal(int signal) = 0;
  // The child's process id, for the lines that name it; 0 where there is no process.
  virtual int pid() const { return 0; }
};

struct ChildCommand {
  std::string program;                                   // a path; PATH is not searched
  std::vector<std::string> args;                         // without the program name
  std::vector<std::pair<std::string, std::string>> env;  // set over the parent's environment
  int pass_fd = -1;  // a descriptor above 2 the child inherits under the same number; -1: none
};

class ChildSpawner {
 public:
  virtual ~ChildSpawner() = default;
  // Starts the command with the parent's standard streams. Fails when it cannot be started,
  // including when the program cannot be executed, with the system's error text.
  virtual Result<std::unique_ptr<Child>> spawn(const ChildCommand& command) = 0;
};

// Real processes. Each child is sent SIGTERM when the thread that started it ends, so the
// children of a single-threaded parent do not outlive it, however it ends. A child inherits no
// descriptor but 0 to 2 and the command's pass_fd.
class SystemChildSpawner final : public ChildSpawner {
 public:
  Result<std::unique_ptr<Child>> spawn(const ChildCommand& command) override;
};

// The path of the running program's own executable file.
Result<std::string> current_executable();

}  // namespace miner
