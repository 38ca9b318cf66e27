#include "net/tip_signal.h"

namespace miner {

// Both sides store first and read second (sequentially consistent), so of a publish and a
// mining() that overlap, at least one sees the other's store and the abort is raised.
void TipSignal::publish(std::uint64_t height) {
  tip_.store(height);
  if (abort_wave_ && height > mining_.load()) abort_wave_();
}

void TipSignal::mining(std::uint64_t height) {
  mining_.store(height);
  if (abort_wave_ && tip_.load() > height) abort_wave_();
}

void TipSignal::polled(std::uint64_t height) {
  polled_.store(height);
  polls_.fetch_add(1);
  if (abort_wave_) abort_wave_();
}

}  // namespace miner
