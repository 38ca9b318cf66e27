// Where the poll thread announces a new chain tip while a job grinds (a pushed tip goes through
// net/tip_signal.h instead).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

namespace miner {

// Raised by the poll thread when it has fetched work at another height than the job's; keeps the
// last height raised and, when given, stops the wave in flight through `abort_wave`. Safe to share
// between threads.
class PolledTip {
 public:
  explicit PolledTip(std::function<void()> abort_wave = {}) : abort_wave_(std::move(abort_wave)) {}

  void raise(std::uint64_t height) {
    height_.store(height, std::memory_order_relaxed);
    raises_.fetch_add(1, std::memory_order_relaxed);
    if (abort_wave_) abort_wave_();
  }
  std::uint64_t last_height() const { return height_.load(std::memory_order_relaxed); }
  std::uint64_t raises() const { return raises_.load(std::memory_order_relaxed); }

 private:
  const std::function<void()> abort_wave_;
  std::atomic<std::uint64_t> height_{0};
  std::atomic<std::uint64_t> raises_{0};
};

}  // namespace miner
