// The child's end of the status channel: the supervisor passes one end of a packet socket pair as
// an inherited descriptor named by kStatusFdVariable, and the child sends a report there every
// kStatusReportPeriod, never waiting on it.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string_view>
#include <thread>

#include "app/status_report.h"
#include "util/clock.h"
#include "util/stop_signal.h"

namespace miner {

inline constexpr const char* kStatusFdVariable = "MINER_STATUS_FD";
// Set (to 1) by a supervisor that serves the stats API: the child reads the card's telemetry for
// its reports.
inline constexpr const char* kCardTelemetryVariable = "MINER_CARD_TELEMETRY";
inline constexpr Clock::Duration kStatusReportPeriod = std::chrono::seconds(2);

// The descriptor `value` names when it is a packet socket above 2; nothing otherwise. The
// descriptor is then set close-on-exec, so no program the child runs inherits it.
std::optional<int> adopt_status_fd(const char* value);

// Sends `report` as one packet without waiting; false when it was dropped (the supervisor's side
// is full or gone, or the report is too long).
bool send_status_packet(int fd, std::string_view report);

// Owns the thread that sends make() on `fd` every `period` of `clock`, the first at start();
// stop() or the destructor wakes it and joins it. `fd` stays the caller's. Its methods are called
// from the owner's thread.
class StatusReports {
 public:
  StatusReports(int fd, Clock& clock, std::function<StatusReport()> make, Clock::Duration period = kStatusReportPeriod);
  ~StatusReports() { stop(); }
  StatusReports(const StatusReports&) = delete;
  StatusReports& operator=(const StatusReports&) = delete;

  // Starts the thread, once. A thread that cannot start leaves the child without reports: the
  // supervisor shows it stale.
  void start();
  // Returns once the thread has ended; no report is sent after it. Idempotent.
  void stop();

 private:
  int fd_;
  Clock& clock_;
  std::function<StatusReport()> make_;
  Clock::Duration period_;
  StopSignal stop_;
  std::thread thread_;
};

}  // namespace miner
