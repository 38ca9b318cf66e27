/*
 * Raises the stop flag, wakes waiters and runs hooks under one mutex, which registering and
 * removing a hook also take. A hook is therefore either in the map when request() walks it or sees
 * the flag set and runs at once.
 */
#include "util/stop_signal.h"

#include <utility>

namespace miner {

void StopSignal::request() {
  // Setting the flag under the lock keeps wait_for from testing it, missing the notification and
  // sleeping on.
  const std::lock_guard lock(mutex_);
  if (requested_.exchange(true)) return;
  changed_.notify_all();
  for (const auto& [id, wake] : hooks_) wake();
}

bool StopSignal::wait_for(Clock::Duration d) const {
  const auto deadline = saturating_add(std::chrono::steady_clock::now(), d);
  std::unique_lock lock(mutex_);
  return changed_.wait_until(lock, deadline, [this] { return requested_.load(); });
}

StopSignal::Hook StopSignal::on_request(std::function<void()> wake) const {
  const std::lock_guard lock(mutex_);
  if (requested_.load()) wake();
  const std::uint64_t id = next_hook_++;
  hooks_.emplace(id, std::move(wake));
  return Hook(*this, id);
}

void StopSignal::remove_hook(std::uint64_t id) const {
  const std::lock_guard lock(mutex_);
  hooks_.erase(id);
}

// The source's signal_ becomes null, so its destructor leaves the moved hook registered.
StopSignal::Hook::Hook(Hook&& other) noexcept : signal_(std::exchange(other.signal_, nullptr)), id_(other.id_) {}

StopSignal::Hook& StopSignal::Hook::operator=(Hook&& other) noexcept {
  if (this != &other) {
    reset();
    signal_ = std::exchange(other.signal_, nullptr);
    id_ = other.id_;
  }
  return *this;
}

void StopSignal::Hook::reset() {
  // Cleared first, so a second reset does nothing.
  if (signal_ != nullptr) std::exchange(signal_, nullptr)->remove_hook(id_);
}

bool sleep_as_scripted(Clock& clock, Clock::Duration d, const StopSignal& stop) {
  if (stop.requested()) return true;
  clock.sleep(d);
  return stop.requested();
}

}  // namespace miner
