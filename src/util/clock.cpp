#include "util/clock.h"

#include <thread>

namespace miner {

std::int64_t SystemClock::wall_nanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void SystemClock::sleep(Duration d) { std::this_thread::sleep_for(d); }

}  // namespace miner
