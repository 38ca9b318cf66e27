// The run's answer to SIGINT and SIGTERM, and its periodic summary lines: a thread that prints a
// summary line every period and, when a stop signal arrives, asks the run to stop. The run then
// stops its threads and ends the process by that signal, as the signal's default action would,
// after the closing line. A run that does not stop within the grace (a wave that does not return,
// a result whose sending does not end) is ended by the signal from this thread, closing line first.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "mining/stats.h"
#include "util/clock.h"
#include "util/console.h"
#include "util/owned_thread.h"
#include "util/termination.h"

namespace miner {

// How long a stop signal leaves the run to stop before the process ends regardless: the
// submission drain of --responsive mode and two seconds more.
inline constexpr Clock::Duration kStopGrace = std::chrono::seconds(7);

class SignalWatch {
 public:
  // Catches SIGINT and SIGTERM, except one the process was started ignoring (it stays ignored: it
  // never ended the run before), and starts the thread. `request_stop` is run on it once, when
  // the first signal arrives. `period` 0: no periodic lines. Without a way to catch the signals,
  // no thread is started and none is caught. With `count_unsent` (--responsive) the closing line
  // ends with " unsent=<n>", the results still waiting in the figures (queued or being sent).
  SignalWatch(const MinerStats& stats, std::uint64_t period, bool count_unsent, std::function<void()> request_stop,
              Console& console);
  ~SignalWatch() { thread_.stop_and_join(); }
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

  // The signal that asked the run to stop, or 0.
  int signal() const;

  // Once the run has stopped: ends the thread and, when a signal stopped the run, prints the
  // closing line and returns that signal, which the caller ends the process by; 0 otherwise.
  int finish();

 private:
  void watch();
  [[noreturn]] void end_by(int signal);
  std::string closing_line() const;

  const MinerStats& stats_;
  const std::uint64_t period_;
  const bool count_unsent_;
  const std::function<void()> request_stop_;
  Console& console_;
  std::unique_ptr<TerminationSignals> signals_;
  std::mutex mutex_;
  std::condition_variable stopped_;
  bool finishing_ = false;  // guarded by mutex_
  OwnedThread thread_;      // last: starts once the rest is set up
};

}  // namespace miner
