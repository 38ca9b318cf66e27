/*
 * Implements the clocks' out-of-line members. The real clock's stoppable sleep waits on the stop
 * signal itself, while the fake one passes itself to sleep_as_scripted.
 */
#include "util/clock.h"

#include <thread>

#include "util/stop_signal.h"

namespace miner {

std::int64_t SystemClock::wall_nanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void SystemClock::sleep(Duration d) { std::this_thread::sleep_for(d); }

bool SystemClock::sleep_unless_stopped(Duration d, const StopSignal& stop) { return stop.wait_for(d); }

bool FakeClock::sleep_unless_stopped(Duration d, const StopSignal& stop) { return sleep_as_scripted(*this, d, stop); }

}  // namespace miner
