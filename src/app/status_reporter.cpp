/*
 * Sends a child's status reports to its supervisor over an inherited socket. adopt_status_fd
 * checks the descriptor, StatusReports::start runs a thread that makes, encodes and sends a report
 * and then sleeps for the period, and stop ends it. A report that cannot be sent is dropped; the
 * next round makes a fresh one.
 */
#include "app/status_reporter.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace miner {

std::optional<int> adopt_status_fd(const char* value) {
  if (value == nullptr) return std::nullopt;
  const std::string_view text(value);
  int fd = -1;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), fd);
  // The whole text must be a number above 2: "7x" is refused, and so are the standard streams 0 to
  // 2.
  if (ec != std::errc() || end != text.data() + text.size() || fd <= 2) return std::nullopt;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return std::nullopt;
  int type = 0;
  socklen_t size = sizeof type;
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) != 0 || type != SOCK_SEQPACKET) return std::nullopt;
  if (fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return std::nullopt;
  return fd;
}

bool send_status_packet(int fd, std::string_view report) {
  if (report.size() > kMaxStatusReport) return false;
  ssize_t n;
  do {
    // A full buffer fails at once instead of blocking, and a closed peer gives an error instead of
    // SIGPIPE.
    n = send(fd, report.data(), report.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(report.size());  // a packet goes whole or not at all
}

StatusReports::StatusReports(int fd, Clock& clock, std::function<StatusReport()> make, Clock::Duration period)
    : fd_(fd), clock_(clock), make_(std::move(make)), period_(period) {}

void StatusReports::start() {
  // A second start, or one after stop(), does nothing.
  if (thread_.joinable() || stop_.requested()) return;
  try {
    thread_ = std::thread([this] {
      do {
        send_status_packet(fd_, encode_status_report(make_()));
      } while (!stop_.sleep_for(clock_, period_));
    });
  } catch (const std::system_error&) {
  }
}

void StatusReports::stop() {
  // Must come before the join, which would otherwise wait on a loop that goes on.
  stop_.request();
  if (thread_.joinable()) thread_.join();
}

}  // namespace miner
