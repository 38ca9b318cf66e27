// The work poll of --responsive mode, off the grinding thread: the poll thread fetches the job's
// work every poll interval and hands work at a new height to the job loop, which mines it next.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "mining/ports.h"
#include "net/tip_signal.h"
#include "util/clock.h"
#include "util/console.h"

namespace miner {

// The longest a poll-thread step waits, so that a new job's timer and a stop are seen promptly.
inline constexpr Clock::Duration kPollWatchTick = std::chrono::milliseconds(50);

class PollWatch {
 public:
  // `poll_interval` in whole seconds, at least 1.
  PollWatch(WorkSource& work, Clock& clock, Console& console, std::uint64_t poll_interval, TipSignal& tip);

  // Grinding thread: the job at `height`, fetched for `address`, starts grinding; its first poll is
  // due one interval from now. Work handed over for an earlier job and not taken is dropped.
  void begin_job(std::uint64_t height, std::string address);
  // Grinding thread: the current job ended; nothing more is polled for it.
  void end_job();
  // Grinding thread: the height of work the poll found at another height than the current job's.
  std::optional<std::uint64_t> new_height() const;
  // Job loop: the handed-over work when it was fetched for `address`; otherwise nothing, and it is
  // dropped.
  std::optional<FetchedWork> take_handed_work(std::string_view address);

  // Poll thread: polls once when due and returns how long to wait before the next step (at most
  // kPollWatchTick). A failed poll prints "poll error (still grinding): ..." and the job goes on.
  Clock::Duration step();

 private:
  struct CurrentJob {
    std::uint64_t height = 0;
    std::string address;
    Clock::Instant last_poll{};
    std::uint64_t generation = 0;
  };

  WorkSource& work_;
  Clock& clock_;
  Console& console_;
  const Clock::Duration interval_;
  TipSignal& tip_;

  mutable std::mutex mutex_;
  std::optional<CurrentJob> job_;  // guarded by mutex_
  std::uint64_t generation_ = 0;
  std::optional<FetchedWork> handed_;
  std::string handed_address_;
};

}  // namespace miner
