/*
 * Renews the watch's reading in a loop on its own thread, reading before the first sleep, until
 * that sleep reports a stop.
 */
#include "mining/temperature_thread.h"

namespace miner {

void TemperatureThread::start() {
  if (started_) return;
  started_ = true;
  thread_.start(
      [this] {
        do {
          watch_.read_now();
        } while (!stop_.sleep_for(clock_, period_));
      },
      [this] { stop_.request(); }, console_);
}

}  // namespace miner
