#include "util/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

extern char** environ;

namespace miner {
namespace {

Error system_error(int error_number) { return Error(std::strerror(error_number)); }

class SystemChild final : public Child {
 public:
  explicit SystemChild(pid_t pid) : pid_(pid) {}

  Result<std::optional<ChildExit>> try_wait() override {
    if (ended_) return std::optional<ChildExit>(*ended_);
    int status = 0;
    pid_t r;
    do {
      r = waitpid(pid_, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return system_error(errno).context("check child " + std::to_string(pid_));
    if (r == 0) return std::optional<ChildExit>();
    ended_ = ChildExit::from_wait_status(status);
    return std::optional<ChildExit>(*ended_);
  }

  // Once reaped, the pid may belong to another process: never signal it then.
  void send_signal(int signal) override {
    if (!ended_) kill(pid_, signal);
  }

  int pid() const override { return static_cast<int>(pid_); }

 private:
  pid_t pid_;
  std::optional<ChildExit> ended_;
};

// NAME=value texts: the parent's environment with `overrides` replacing or adding entries.
std::vector<std::string> child_environment(const std::vector<std::pair<std::string, std::string>>& overrides) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    const std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& [key, value] : overrides) replaced = replaced || name == key;
    if (!replaced) env.emplace_back(entry);
  }
  for (const auto& [key, value] : overrides) env.push_back(key + "=" + value);
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> p;
  for (std::string& t : texts) p.push_back(t.data());
  p.push_back(nullptr);
  return p;
}

// Closes every descriptor above 2 but the `count` ones of `keep` (ascending, each above 2), so
// that none opened without close-on-exec (a library's socket) lives on in the program.
// Async-signal-safe; `open_max` bounds the fallback for kernels without close_range.
void close_inherited(const int* keep, int count, long open_max) {
  bool ranges_closed = true;
  unsigned from = 3;
  for (int i = 0; i < count && ranges_closed; ++i) {
    const auto k = static_cast<unsigned>(keep[i]);
    if (k > from) ranges_closed = close_range(from, k - 1, 0) == 0;
    from = k + 1;
  }
  if (ranges_closed && close_range(from, ~0U, 0) == 0) return;
  for (long fd = 3; fd < open_max; ++fd) {
    bool kept = false;
    for (int i = 0; i < count; ++i) kept = kept || keep[i] == fd;
    if (!kept) close(static_cast<int>(fd));
  }
}

// Between fork and exec: async-signal-safe calls only. Reports a failure's errno on `report`.
// `pass` (above 2, or -1 for none) is left open across exec.
[[noreturn]] void exec_child(const char* program, char* const* argv, char* const* envp, pid_t parent,
                             const sigset_t& parent_mask, int report, int pass, long open_max) {
  // Handlers of the parent must not run here; exec would reset them, but only once it succeeds.
  for (int s = 1; s < NSIG; ++s) {
    struct sigaction current {};
    if (sigaction(s, nullptr, &current) == 0 && current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN) {
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      sigaction(s, &dfl, nullptr);
    }
  }
  int error_number = 0;
  if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) {
    error_number = errno;
  } else if (getppid() != parent) {
    _exit(127);  // The parent ended before the death signal was armed; nobody to work for.
  } else {
    int keep[2] = {report, pass};
    int kept = pass > 2 ? 2 : 1;
    if (kept == 2 && pass < report) keep[0] = pass, keep[1] = report;
    close_inherited(keep, kept, open_max);
    if (pass > 2) fcntl(pass, F_SETFD, 0);
    sigprocmask(SIG_SETMASK, &parent_mask, nullptr);
    execve(program, argv, envp);
    error_number = errno;
  }
  ssize_t ignored = write(report, &error_number, sizeof error_number);
  (void)ignored;
  _exit(127);
}

}  // namespace

ChildExit ChildExit::from_wait_status(int status) {
  if (WIFSIGNALED(status)) return killed(WTERMSIG(status), WCOREDUMP(status));
  return exited(WEXITSTATUS(status));
}

Result<std::unique_ptr<Child>> SystemChildSpawner::spawn(const ChildCommand& command) {
  std::vector<std::string> arg_texts{command.program};
  arg_texts.insert(arg_texts.end(), command.args.begin(), command.args.end());
  std::vector<std::string> env_texts = child_environment(command.env);
  std::vector<char*> argv = pointers(arg_texts);
  std::vector<char*> envp = pointers(env_texts);

  const long open_max = sysconf(_SC_OPEN_MAX);
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return system_error(errno);

  // With every signal blocked, no handler of ours can run in the child before it has reset them.
  sigset_t all, parent_mask;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &parent_mask);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    close(report[0]);
    exec_child(command.program.c_str(), argv.data(), envp.data(), parent, parent_mask, report[1], command.pass_fd,
               open_max);
  }
  const int fork_errno = errno;
  pthread_sigmask(SIG_SETMASK, &parent_mask, nullptr);
  close(report[1]);
  if (pid < 0) {
    close(report[0]);
    return system_error(fork_errno);
  }

  // The pipe closes unread on a successful exec; otherwise it carries the child's errno.
  int child_errno = 0;
  ssize_t n;
  do {
    n = read(report[0], &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  close(report[0]);
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return system_error(child_errno);
  }
  return std::unique_ptr<Child>(std::make_unique<SystemChild>(pid));
}

Result<std::string> current_executable() {
  char buf[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
  if (n < 0) return system_error(errno);
  if (static_cast<std::size_t>(n) == sizeof buf) return system_error(ENAMETOOLONG);
  return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace miner
