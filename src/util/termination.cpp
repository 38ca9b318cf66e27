#include "util/termination.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "util/stop_signal.h"

namespace miner {
namespace {

// Signal handlers reach only these: the first stop signal and a self-pipe that wakes waits. The
// handler may run on any thread while another reads the signal: a lock-free atomic serves both.
std::atomic<int> g_signal{0};
static_assert(std::atomic<int>::is_always_lock_free, "a signal handler may only touch a lock-free atomic");
int g_wake_read = -1;
int g_wake_write = -1;

void on_stop_signal(int sig) {
  const int saved = errno;
  int none = 0;
  g_signal.compare_exchange_strong(none, sig);
  const char byte = 1;
  ssize_t ignored = write(g_wake_write, &byte, 1);  // non-blocking; a full pipe already wakes
  (void)ignored;
  errno = saved;
}

void drain_wake_pipe() {
  char buf[64];
  while (read(g_wake_read, buf, sizeof buf) > 0) {
  }
}

}  // namespace

Result<std::unique_ptr<TerminationSignals>> TerminationSignals::install() {
  if (g_wake_read >= 0) return Error("termination signals are already being caught");
  int wake[2];
  if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return Error(std::strerror(errno)).context("create wake pipe");
  g_wake_read = wake[0];
  g_wake_write = wake[1];
  g_signal.store(0);

  std::unique_ptr<TerminationSignals> signals(new TerminationSignals());
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigfillset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, &signals->old_int_);
  sigaction(SIGTERM, &action, &signals->old_term_);
  return signals;
}

TerminationSignals::~TerminationSignals() {
  sigaction(SIGINT, &old_int_, nullptr);
  sigaction(SIGTERM, &old_term_, nullptr);
  close(g_wake_read);
  close(g_wake_write);
  g_wake_read = g_wake_write = -1;
}

int TerminationSignals::signal() const { return g_signal.load(); }

void TerminationSignals::wake() {
  const char byte = 1;
  ssize_t ignored = write(g_wake_write, &byte, 1);  // non-blocking; a full pipe already wakes
  (void)ignored;
}

void TerminationSignals::wait_for(Clock::Duration d) {
  const auto deadline = saturating_add(std::chrono::steady_clock::now(), d);
  for (;;) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= Clock::Duration::zero()) return;
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(left);
    const timespec timeout{static_cast<time_t>(secs.count()),
                           static_cast<long>(std::chrono::nanoseconds(left - secs).count())};
    pollfd wake{g_wake_read, POLLIN, 0};
    const int r = ppoll(&wake, 1, &timeout, nullptr);
    if (r > 0) {
      drain_wake_pipe();
      return;
    }
    if (r < 0 && errno != EINTR) {  // cannot wait on the pipe: still keep the pause
      std::this_thread::sleep_for(left);
      return;
    }
  }
}

bool InterruptibleClock::sleep_unless_stopped(Duration d, const StopSignal& stop) {
  const Instant deadline = saturating_add(now(), d);
  while (!stop.requested()) {
    const Instant start = now();
    if (start >= deadline) return false;
    const Instant slice_end = std::min(deadline, saturating_add(start, kStopLookInterval));
    signals_.wait_for(slice_end - start);
    if (now() < slice_end) return stop.requested();  // a signal ended the wait
  }
  return true;
}

}  // namespace miner
