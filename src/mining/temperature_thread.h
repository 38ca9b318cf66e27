// The thread that reads the card's temperature into a TemperatureWatch, and the seam through
// which the default mode's host starts it when it needs it.
#pragma once

#include "mining/temperature_watch.h"
#include "util/clock.h"
#include "util/console.h"
#include "util/owned_thread.h"
#include "util/stop_signal.h"

namespace miner {

// Starts the reading of a watch on a thread of its own, which its owner stops and joins.
class TemperatureReads {
 public:
  virtual ~TemperatureReads() = default;
  // The first call starts the thread; later ones do nothing.
  virtual void start() = 0;
};

// The thread that renews a watch's reading: once at its start, then every `period` on `clock`,
// until this goes (which stops it and waits for a reading in flight). If the system refuses the
// thread, "failed to spawn thread: <reason>" goes to standard error and the process aborts.
class TemperatureThread final : public TemperatureReads {
 public:
  TemperatureThread(TemperatureWatch& watch, Clock& clock, Clock::Duration period, Console& console)
      : watch_(watch), clock_(clock), period_(period), console_(console) {}

  // Called from one thread.
  void start() override;

 private:
  TemperatureWatch& watch_;
  Clock& clock_;
  const Clock::Duration period_;
  Console& console_;
  StopSignal stop_;
  bool started_ = false;
  OwnedThread thread_;  // last: stopped and joined first
};

}  // namespace miner
