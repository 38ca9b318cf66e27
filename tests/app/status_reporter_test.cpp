#include "app/status_reporter.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/quick_clock.h"
#include "util/stop_signal.h"

namespace miner::test {
namespace {

using namespace std::chrono_literals;

// The next packet on `fd` within `timeout`; nothing when none came.
std::optional<std::string> receive(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
  char buffer[kMaxStatusReport + 1];
  const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
  if (n < 0) return std::nullopt;
  return std::string(buffer, static_cast<std::size_t>(n));
}

StatusReport numbered_report(int n) {
  StatusReport report;
  report.wave_in_flight_seconds = n;
  return report;
}

TEST(StatusReportsTest, AReportAtStartThenOneEveryPeriodUntilStopWakesAndJoinsTheThread) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair), 0);
  QuickClock clock(2);
  int made = 0;  // on the reporter's thread only, read after the join
  {
    StatusReports reports(
        pair[0], clock, [&made] { return numbered_report(made++); }, 1h);
    reports.start();
    for (int n = 0; n < 3; ++n) EXPECT_EQ(receive(pair[1], 10s), encode_status_report(numbered_report(n))) << n;
    // The third period lasts its real hour unless stop() ends it.
    const auto stopping = std::chrono::steady_clock::now();
    reports.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, 10s);
    EXPECT_EQ(made, 3);
    reports.stop();
  }
  EXPECT_EQ(clock.sleeps(), (std::vector<Clock::Duration>(3, 1h)));
  EXPECT_EQ(receive(pair[1], 0ms), std::nullopt);  // nothing after the stop
  close(pair[0]);
  close(pair[1]);
}

}  // namespace
}  // namespace miner::test
