#include "mining/responsive.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <system_error>

namespace miner {
namespace {

// The longest a thread sleeps before it looks at the stop flag again.
constexpr Clock::Duration kStopCheck = std::chrono::milliseconds(50);

}  // namespace

ResponsiveThreads::ResponsiveThreads(ResponsiveHost& host, ResultSink& sink, Clock& clock, Console& console,
                                     std::uint32_t temp_max)
    : host_(host), clock_(clock) {
  host_.temperature.read_now();
  const Clock::Duration period = temperature_period(temp_max);
  try {
    threads_.emplace_back([this, period] {
      for (;;) {
        sleep_unless_stopping(period);
        if (stopping_.load()) return;
        host_.temperature.read_now();
      }
    });
    threads_.emplace_back([this] {
      while (!stopping_.load()) clock_.sleep(std::min(host_.poll.step(), kStopCheck));
    });
    threads_.emplace_back([this, &sink] {
      while (host_.submissions.send_next(sink)) {
      }
    });
  } catch (const std::system_error& e) {
    console.err(std::string("failed to spawn thread: ") + e.what());
    std::abort();
  }
}

ResponsiveThreads::~ResponsiveThreads() {
  stopping_.store(true);
  host_.submissions.stop();
  for (std::thread& t : threads_) t.join();
}

void ResponsiveThreads::sleep_unless_stopping(Clock::Duration d) {
  const Clock::Instant until = saturating_add(clock_.now(), d);
  while (!stopping_.load()) {
    const Clock::Instant now = clock_.now();
    if (now >= until) return;
    clock_.sleep(std::min(until - now, kStopCheck));
  }
}

}  // namespace miner
