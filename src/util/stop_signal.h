// A stop request shared by the threads of a run: raised once from any thread, it ends every
// sleep and wait made on it at once and runs the wake hooks of code that waits elsewhere (an
// HTTP transfer in flight, say).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

#include "util/clock.h"

namespace miner {

class StopSignal {
 public:
  class Hook;

  StopSignal() = default;
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  // Raises the stop: wakes every waiter and runs every wake hook once. Later calls do nothing.
  // Safe from any thread.
  void request();
  bool requested() const { return requested_.load(); }

  // Sleeps `d` on `clock` unless a stop is requested first; true when one was, before or during
  // the sleep. How the sleep is cut short is the clock's (Clock::sleep_unless_stopped).
  bool sleep_for(Clock& clock, Clock::Duration d) const { return clock.sleep_unless_stopped(d, *this); }

  // Waits up to `d` of real time, ending as soon as a stop is requested; true when one was.
  bool wait_for(Clock::Duration d) const;

  // Runs `wake` on the thread that requests the stop, for as long as the returned hook lives; at
  // once, here, when the stop was requested already. `wake` runs under the signal's lock: it must
  // be quick and must not call back into this signal. The hook must not outlive the signal.
  [[nodiscard]] Hook on_request(std::function<void()> wake) const;

 private:
  void remove_hook(std::uint64_t id) const;

  std::atomic<bool> requested_{false};
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  mutable std::map<std::uint64_t, std::function<void()>> hooks_;
  mutable std::uint64_t next_hook_ = 0;
};

// A registered wake hook; destroying it (or reset()) removes it, waiting for a run of it in
// progress on another thread to end.
class StopSignal::Hook {
 public:
  Hook() = default;
  Hook(Hook&& other) noexcept;
  Hook& operator=(Hook&& other) noexcept;
  ~Hook() { reset(); }

  void reset();

 private:
  friend class StopSignal;
  Hook(const StopSignal& signal, std::uint64_t id) : signal_(&signal), id_(id) {}

  const StopSignal* signal_ = nullptr;
  std::uint64_t id_ = 0;
};

// The form of a scripted clock (a test's fake whose sleeps pass at once): no sleep once a stop
// has been requested, otherwise one `clock.sleep(d)`; true when a stop was requested before or
// during it.
bool sleep_as_scripted(Clock& clock, Clock::Duration d, const StopSignal& stop);

}  // namespace miner
