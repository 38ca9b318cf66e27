// The one place a new chain tip seen by the host's own threads is announced while a job grinds.
#pragma once

#include <atomic>
#include <cstdint>

namespace miner {

// Raised by the poll thread when it has fetched work at another height than the job's; keeps the
// last height raised. Whatever has to cut a grinding job short on a new tip hooks in here.
// Safe to share between threads.
class TipSignal {
 public:
  void raise(std::uint64_t height) {
    height_.store(height, std::memory_order_relaxed);
    raises_.fetch_add(1, std::memory_order_relaxed);
  }
  std::uint64_t last_height() const { return height_.load(std::memory_order_relaxed); }
  std::uint64_t raises() const { return raises_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> height_{0};
  std::atomic<std::uint64_t> raises_{0};
};

}  // namespace miner
