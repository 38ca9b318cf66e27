#include "util/alarm.h"

#include <system_error>

namespace miner {

Alarm::Alarm(std::chrono::steady_clock::time_point when, std::function<void()> action) {
  if (std::chrono::steady_clock::now() >= when) {
    action();
    return;
  }
  try {
    thread_ = std::thread([this, when, action = std::move(action)] {
      std::unique_lock lock(mutex_);
      if (wake_.wait_until(lock, when, [this] { return cancelled_; })) return;
      lock.unlock();
      action();
    });
  } catch (const std::system_error&) {
    // No thread, no alarm: the caller's own checks still end what the action would have.
  }
}

Alarm::~Alarm() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

}  // namespace miner
