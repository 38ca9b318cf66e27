/*
 * Forks and executes a program with its standard input on /dev/null and its two outputs on pipes,
 * then polls those pipes and collects what arrives. The loop normally ends when both pipes reach
 * end of file, not when the process exits, so a descendant that holds one open keeps it going
 * until the deadline. The process is reaped afterwards, and its wait status becomes an exit code
 * or a signal number.
 */
#include "support/run_binary.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace miner::test {

RunResult run_binary(const std::string& path, const RunOptions& options) {
  int out_pipe[2], err_pipe[2];
  // O_CLOEXEC closes the original pipe ends at exec; the copies dup2 makes on 1 and 2 do not carry
  // the flag and stay open.
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");

  std::vector<std::string> argv_store{path};
  argv_store.insert(argv_store.end(), options.args.begin(), options.args.end());
  // These pointers lead into the strings of argv_store, which must not change from here until
  // execv.
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    // A test process that dies (a ctest timeout, a crash) takes the program with it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no death signal would come; a changed parent id
    // reveals that case.
    if (getppid() != parent) _exit(127);
    const int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    for (const auto& [k, v] : options.env) setenv(k.c_str(), v.c_str(), 1);
    execv(path.c_str(), argv.data());
    // Reached only when execv fails; the caller then sees exit_status 127.
    _exit(127);
  }
  // While the parent held these write ends, its reads would never see end of file.
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (options.on_start) options.on_start(pid);

  RunResult result;
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_fds = 2;
  while (open_fds > 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      kill(pid, SIGKILL);
      break;
    }
    // Wakes up now and then even without output: stop_when may watch state outside the process.
    const int wait_ms = static_cast<int>(std::min<long long>(left.count(), 50));
    if (poll(fds, 2, wait_ms) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      // A hang-up without data must get through to read, whose 0 retires the pipe. poll ignores
      // entries whose descriptor is -1.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
        continue;
      }
      (i == 0 ? result.out : result.err).append(buf, static_cast<std::size_t>(n));
    }
    // The signal is sent once, and the loop goes on collecting what the process prints while it
    // shuts down, still under the deadline.
    if (!result.stopped && options.stop_when && options.stop_when(result.out, result.err)) {
      result.stopped = true;
      kill(pid, options.stop_signal);
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) close(f.fd);

  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

// "a\n\nb\n" gives "a", "" and "b": empty lines are kept, a final line feed adds none, and empty
// text gives no lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace miner::test
