/*
 * Runs watch_waves on a thread of its own until a stop is requested or it returns, and passes a
 * nonzero status to the end callback.
 */
#include "app/watchdog_thread.h"

#include <cstdlib>
#include <utility>

namespace miner {

// _Exit runs no destructors, so no thread is joined.
void WatchdogThread::end_process(int status) { std::_Exit(status); }

WatchdogThread::WatchdogThread(const WaveWatch& waves, Clock::Duration report_time,
                               std::atomic<std::uint64_t>& hashrate_cell, Clock& clock, Console& console, End end)
    : thread_(
          [this, &waves, report_time, &hashrate_cell, &clock, &console, end = std::move(end)] {
            const int status = watch_waves(
                waves, clock, console, hashrate_cell, report_time, [] { return true; }, &stop_);
            if (status != 0) end(status);
          },
          [this] { stop_.request(); }, console) {}

}  // namespace miner
