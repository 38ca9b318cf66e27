#include "util/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include "util/process_tree.h"

extern char** environ;

namespace miner {

namespace {

using std::chrono::steady_clock;

// A started child whose standard output and error feed two pipes; the read ends are held here,
// open, until drain closes them. The child leads a process group of its own.
struct SpawnedCommand {
  pid_t pid = -1;
  int out_fd = -1;
  int err_fd = -1;
  std::vector<ino_t> pipes;  // the two pipes' inode numbers, to find who holds them later
};

ino_t inode_of(int fd) {
  struct stat s {};
  return fstat(fd, &s) == 0 ? s.st_ino : 0;
}

// Starts `program` (through PATH) with standard input on /dev/null, in a new process group and
// with every descriptor above 2 closed; fails with "create pipe" or "run <program>", leaving no
// descriptor open.
Result<SpawnedCommand> spawn_with_pipes(const std::string& program, const std::vector<std::string>& args) {
  int out_pipe[2], err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return Error(std::strerror(errno)).context("create pipe");
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    const int e = errno;
    close(out_pipe[0]);
    close(out_pipe[1]);
    return Error(std::strerror(e)).context("create pipe");
  }

  // Closing everything above 2 covers descriptors opened without close-on-exec by libraries
  // (sockets among them), which a long-lived grandchild would otherwise hold.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  // A group of its own, so that a run past its limits can be killed with everything it started.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);

  std::vector<std::string> store{program};
  store.insert(store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& s : store) argv.push_back(s.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (rc != 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    return Error(std::strerror(rc)).context("run " + program);
  }
  return SpawnedCommand{pid, out_pipe[0], err_pipe[0], {inode_of(out_pipe[0]), inode_of(err_pipe[0])}};
}

enum class Overrun { None, Time, Output };

int millis_until(steady_clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - steady_clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 1'000'000));
}

// Reads both pipes until each ends, the deadline passes or the output passes `cap`; closes them.
Overrun drain(const SpawnedCommand& spawned, steady_clock::time_point deadline, std::size_t cap,
              CommandOutput& output) {
  Overrun overrun = Overrun::None;
  pollfd fds[2] = {{spawned.out_fd, POLLIN, 0}, {spawned.err_fd, POLLIN, 0}};
  int open_fds = 2;
  while (open_fds > 0 && overrun == Overrun::None) {
    const int timeout = millis_until(deadline);
    const int ready = timeout == 0 ? 0 : poll(fds, 2, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (ready == 0) {
      if (steady_clock::now() >= deadline) overrun = Overrun::Time;
      continue;
    }
    for (int i = 0; i < 2 && overrun == Overrun::None; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      // One byte past the cap is enough to know it was passed; memory stays within cap + 1.
      char buf[4096];
      const std::size_t held = output.out.size() + output.err.size();
      const std::size_t want = std::min(sizeof buf, cap + 1 - held);
      const ssize_t n = read(fds[i].fd, buf, want);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
        continue;
      }
      (i == 0 ? output.out : output.err).append(buf, static_cast<std::size_t>(n));
      if (held + static_cast<std::size_t>(n) > cap) overrun = Overrun::Output;
    }
  }
  for (pollfd& f : fds)
    if (f.fd >= 0) close(f.fd);
  return overrun;
}

// Whether the child ends by the deadline; it is left unreaped, so that its pid and its group id
// stay its own until the reap.
bool ends_by(pid_t pid, steady_clock::time_point deadline) {
  auto pause = std::chrono::microseconds(100);
  for (;;) {
    siginfo_t info{};
    const int r = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    if ((r == 0 && info.si_pid == pid) || (r < 0 && errno != EINTR)) return true;
    if (steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(pause);
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(10));
  }
}

}  // namespace

CommandResult CommandResult::time_out(Error error) {
  CommandResult result(std::move(error));
  result.timed_out_ = true;
  return result;
}

CommandResult SystemCommandRunner::run(const std::string& program, const std::vector<std::string>& args) {
  const auto deadline = steady_clock::now() + limits_.time_limit;
  auto spawned = spawn_with_pipes(program, args);
  if (!spawned) return std::move(spawned).error();

  CommandOutput output;
  Overrun overrun = drain(*spawned, deadline, limits_.output_cap, output);
  if (overrun == Overrun::None && !ends_by(spawned->pid, deadline)) overrun = Overrun::Time;
  // Whatever the child started goes with it, before the reap (which frees its pid and group id).
  // A child that ended by itself has no children left to find (they were handed to another parent
  // when it ended, and none holds the output, which was seen to end): what it left in its group
  // is all there is to end. One cut short is searched for everything below it and for whatever
  // holds its output.
  if (overrun == Overrun::None)
    kill(-spawned->pid, SIGKILL);
  else
    kill_process_tree(spawned->pid, spawned->pipes);
  int status = 0;
  while (waitpid(spawned->pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (overrun == Overrun::Time)
    return CommandResult::time_out(
        Error("ran longer than " + std::to_string(limits_.time_limit.count()) + " ms").context("run " + program));
  if (overrun == Overrun::Output)
    return Error("printed more than " + std::to_string(limits_.output_cap) + " bytes").context("run " + program);
  output.exited = WIFEXITED(status);
  output.exit_code = output.exited ? WEXITSTATUS(status) : -1;
  return output;
}

}  // namespace miner
