#include "util/process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

extern char** environ;

namespace miner {

namespace {

// A started child whose standard output and error feed two pipes; the read ends are held here,
// open, until drain_and_wait closes them.
struct SpawnedCommand {
  pid_t pid = -1;
  int out_fd = -1;
  int err_fd = -1;
};

// Starts `program` (through PATH) with standard input on /dev/null; fails with "create pipe"
// or "run <program>", leaving no descriptor open.
Result<SpawnedCommand> spawn_with_pipes(const std::string& program, const std::vector<std::string>& args) {
  int out_pipe[2], err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return Error(std::strerror(errno)).context("create pipe");
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    const int e = errno;
    close(out_pipe[0]);
    close(out_pipe[1]);
    return Error(std::strerror(e)).context("create pipe");
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);

  std::vector<std::string> store{program};
  store.insert(store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& s : store) argv.push_back(s.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (rc != 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    return Error(std::strerror(rc)).context("run " + program);
  }
  return SpawnedCommand{pid, out_pipe[0], err_pipe[0]};
}

// Reads both pipes until each ends, closes them, then reaps the child.
CommandOutput drain_and_wait(const SpawnedCommand& spawned) {
  CommandOutput output;
  pollfd fds[2] = {{spawned.out_fd, POLLIN, 0}, {spawned.err_fd, POLLIN, 0}};
  int open_fds = 2;
  while (open_fds > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
        continue;
      }
      (i == 0 ? output.out : output.err).append(buf, static_cast<std::size_t>(n));
    }
  }
  for (pollfd& f : fds)
    if (f.fd >= 0) close(f.fd);

  int status = 0;
  while (waitpid(spawned.pid, &status, 0) < 0 && errno == EINTR) {
  }
  output.exited = WIFEXITED(status);
  output.exit_code = output.exited ? WEXITSTATUS(status) : -1;
  return output;
}

}  // namespace

Result<CommandOutput> SystemCommandRunner::run(const std::string& program, const std::vector<std::string>& args) {
  auto spawned = spawn_with_pipes(program, args);
  if (!spawned) return std::move(spawned).error();
  return drain_and_wait(*spawned);
}

}  // namespace miner
