// Where a new tip height is announced, pushed by the pool's long-poll or found by the work poll of
// --responsive mode: the tip cell the grind loop reads after every wave (pushed heights) and, when
// the loop mines abortable waves, the abort of the wave in flight.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>

namespace miner {

class TipSignal {
 public:
  // `abort_wave` raises the device's abort flag; without it the signal only stores heights.
  explicit TipSignal(std::atomic<std::uint64_t>& tip_cell, std::function<void()> abort_wave = {})
      : tip_(tip_cell), abort_wave_(std::move(abort_wave)) {}

  // Stores `height` in the tip cell (smaller ones too) and raises the abort when it is above the
  // height being mined. Safe from any thread.
  void publish(std::uint64_t height);

  // The grind loop now mines `height`, with the abort flag just cleared: raises it again at once
  // when the cell already holds a higher tip, so a tip published while the flag was being cleared
  // is not lost. Called by the grind loop only.
  void mining(std::uint64_t height);

  std::uint64_t tip() const { return tip_.load(); }

  // The work poll fetched work at `height`, another height than the job's, which the job loop
  // mines next: raises the abort of the wave in flight. Keeps the height (the cell holds pushed
  // heights only). Safe from any thread.
  void polled(std::uint64_t height);
  std::uint64_t last_polled() const { return polled_.load(); }
  std::uint64_t polls_raised() const { return polls_.load(); }

 private:
  std::atomic<std::uint64_t>& tip_;
  std::function<void()> abort_wave_;
  // No job yet: no tip is above it.
  std::atomic<std::uint64_t> mining_{std::numeric_limits<std::uint64_t>::max()};
  std::atomic<std::uint64_t> polled_{0};
  std::atomic<std::uint64_t> polls_{0};
};

}  // namespace miner
