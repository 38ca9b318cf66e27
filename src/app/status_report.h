// The report a supervised child sends its supervisor every few seconds over the status channel:
// one datagram of compact JSON, at most kMaxStatusReport bytes. The supervisor sets
// the identity (gpu, worker) itself; a report carries the figures and the progress of the waves.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "mining/stats.h"
#include "util/error.h"

namespace miner {

inline constexpr std::size_t kMaxStatusReport = 4096;

struct StatusReport {
  MinerFigures figures;  // gpu and worker are not sent; share_work is, for the rig's pool-side interval
  // How long the wave in flight has run; nothing while none is in flight.
  std::optional<double> wave_in_flight_seconds;
  // The longest wave that has returned; nothing before the first.
  std::optional<double> longest_wave_seconds;
  // Since the last completed wave; nothing before the first.
  std::optional<double> last_wave_age_seconds;
};

// The report as one JSON object; never longer than kMaxStatusReport (long texts are cut).
std::string encode_status_report(const StatusReport& report);

// Fails on anything but an object of known members with values of
// their kinds; unknown members are ignored.
Result<StatusReport> parse_status_report(std::string_view line);

}  // namespace miner
