// The host threads of --responsive mode: the work poll, the temperature reading and the result
// submission, each off the thread that drives the device.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "mining/poll_watch.h"
#include "mining/ports.h"
#include "mining/submission_queue.h"
#include "mining/temperature_watch.h"
#include "util/clock.h"
#include "util/console.h"

namespace miner {

// What the grind and job loops talk to in --responsive mode; owned by the caller. `tip` is the
// signal the poll raises on a new height (the one `poll` was built with).
struct ResponsiveHost {
  PollWatch& poll;
  TemperatureWatch& temperature;
  SubmissionQueue& submissions;
  PolledTip& tip;
};

// How long a stop signal leaves the submission thread to send what is queued.
inline constexpr Clock::Duration kSubmissionDrainLimit = std::chrono::seconds(5);

// Runs the three threads for as long as it lives. The first temperature reading is taken before
// the constructor returns, so the guard of the first wave has one; then it is renewed every
// temperature_period(temp_max). Results go out through `sink`, which only the submission thread
// uses from then on. If the system refuses a thread, "failed to spawn thread: <reason>" goes to
// standard error and the process aborts.
class ResponsiveThreads {
 public:
  ResponsiveThreads(ResponsiveHost& host, ResultSink& sink, Clock& clock, Console& console, std::uint32_t temp_max);
  // Stops the threads and waits for them; a result being sent is finished first.
  ~ResponsiveThreads();
  ResponsiveThreads(const ResponsiveThreads&) = delete;
  ResponsiveThreads& operator=(const ResponsiveThreads&) = delete;

 private:
  void sleep_unless_stopping(Clock::Duration d);

  ResponsiveHost& host_;
  Clock& clock_;
  std::atomic<bool> stopping_{false};
  std::vector<std::thread> threads_;
};

}  // namespace miner
