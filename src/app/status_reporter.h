// The child's end of the status channel: the supervisor passes one end of a packet socket pair as
// an inherited descriptor named by kStatusFdVariable, and the child sends a report there every
// kStatusReportPeriod, never waiting on it.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string_view>

#include "app/status_report.h"
#include "util/clock.h"

namespace miner {

inline constexpr const char* kStatusFdVariable = "MINER_STATUS_FD";
inline constexpr Clock::Duration kStatusReportPeriod = std::chrono::seconds(2);

// The descriptor `value` names when it is a packet socket above 2; nothing otherwise. The
// descriptor is then set close-on-exec, so no program the child runs inherits it.
std::optional<int> adopt_status_fd(const char* value);

// Sends `report` as one packet without waiting; false when it was dropped (the supervisor's side
// is full or gone, or the report is too long).
bool send_status_packet(int fd, std::string_view report);

// Sends make() every `period` on a detached thread until the process ends.
void start_status_reports(int fd, std::function<StatusReport()> make, Clock::Duration period = kStatusReportPeriod);

}  // namespace miner
