// A one-shot alarm on the steady clock: calls its action on a thread of its own at an instant,
// unless cancelled first.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace miner {

class Alarm {
 public:
  // Calls `action` at `when`: at once, on the calling thread, when `when` has passed; on the
  // alarm's thread otherwise. When the system refuses the thread the action is never called.
  Alarm(std::chrono::steady_clock::time_point when, std::function<void()> action);
  // Cancels an action not yet called and waits for one being called.
  ~Alarm();
  Alarm(const Alarm&) = delete;
  Alarm& operator=(const Alarm&) = delete;

  bool armed() const { return thread_.joinable(); }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool cancelled_ = false;
  std::thread thread_;
};

}  // namespace miner
