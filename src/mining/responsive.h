// The host of --responsive mode: the work poll, the temperature reading and the result
// submission each run on a thread of their own, off the thread that drives the device, and the
// waves are abortable.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "mining/mining_host.h"
#include "mining/poll_watch.h"
#include "mining/ports.h"
#include "mining/push_fetch.h"
#include "mining/submission_queue.h"
#include "mining/temperature_thread.h"
#include "mining/temperature_watch.h"
#include "mining/thermal_guard.h"
#include "net/tip_signal.h"
#include "util/clock.h"
#include "util/console.h"

namespace miner {

// What the loops talk to in --responsive mode; its parts are owned by the caller. `tip` is the
// signal the poll raises on a new height (the one `poll` was built with), whose abort stops the
// wave in flight on `device`; `push` is the long-poll thread's follower.
class ResponsiveHost final : public MiningHost {
 public:
  ResponsiveHost(GrindDevice& device, TipSignal& tip, PollWatch& poll, PushFetch& push, TemperatureWatch& temperature,
                 ThermalGuard& guard, SubmissionQueue& submissions)
      : poll(poll),
        push(push),
        temperature(temperature),
        guard(guard),
        submissions(submissions),
        device_(device),
        tip_(tip) {}

  // The work fetched for a pushed tip (waited for while in flight), otherwise the poll's.
  std::optional<Result<HandedWork>> handed_work(std::string_view address, const StopSignal* stop) override;
  // Abortable waves that keep up to kMaxWaveResults results, cut at the end of its slice for a fee
  // job; the abort is armed for `job`, the queue learns its height and the poll and the push's
  // fetch start for it.
  WaveLimits begin_job(const MiningJob& job) override;
  void rearm(const MiningJob& job) override;
  void end_job() override;
  // The latest reading of the temperature thread: the tool is never run here. The guard decides on
  // it as ThermalGuard does (nothing when it is missing, failed or old).
  std::optional<std::uint32_t> line_temperature() override { return temperature.latest_celsius(); }
  std::optional<std::uint32_t> guard_temperature() override { return guard.decide_on(temperature.latest()); }
  std::optional<std::uint64_t> polled_tip(const MiningJob&) override { return poll.new_height(); }
  // Queued for the submission thread, with the job's batch shared while its results wait.
  void submit_share(const std::shared_ptr<const MiningJob>& job, std::uint64_t nonce, const Hash32& hash,
                    const ShareCount& accepted) override;
  void submit_block(const std::shared_ptr<const MiningJob>& job, std::uint64_t nonce, const Hash32& hash) override;

  PollWatch& poll;
  PushFetch& push;
  TemperatureWatch& temperature;
  ThermalGuard& guard;
  SubmissionQueue& submissions;

 private:
  // Clears the device's abort flag for `job`; the tip signal raises it again at once when a
  // higher tip is already known.
  void arm(const MiningJob& job);

  GrindDevice& device_;
  TipSignal& tip_;
};

// How long a stop leaves the submission thread to send what is queued.
inline constexpr Clock::Duration kSubmissionDrainLimit = std::chrono::seconds(5);

// Runs the three threads for as long as it lives. The temperature thread takes its first reading
// at once, without holding up the constructor (a hanging tool takes its whole time limit), then
// renews it every temperature_period(temp_max); until the first is back the guard has none.
// Results go out through `sink`, which only the submission thread uses from then on, with their
// outcomes told to the queue's events. If the system refuses a thread, "failed to spawn thread:
// <reason>" goes to standard error and the process aborts.
class ResponsiveThreads {
 public:
  ResponsiveThreads(ResponsiveHost& host, ResultSink& sink, Clock& clock, Console& console, std::uint32_t temp_max);
  // Stops the threads and waits for them; a result being sent is finished first.
  ~ResponsiveThreads();
  ResponsiveThreads(const ResponsiveThreads&) = delete;
  ResponsiveThreads& operator=(const ResponsiveThreads&) = delete;

 private:
  ResponsiveHost& host_;
  Clock& clock_;
  TemperatureThread temperature_;  // joined after the others
  std::atomic<bool> stopping_{false};
  std::vector<std::thread> threads_;
};

}  // namespace miner
