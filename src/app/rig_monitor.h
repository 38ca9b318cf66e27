// What the supervisor knows of its children: the reports each sends over its status channel, its
// restarts and how it last ended, and whether it has gone quiet or stopped completing waves.
// Thread-safe: the supervisor's loop and the stats API's connections share one monitor.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/stats_documents.h"
#include "app/stats_routes.h"
#include "app/status_report.h"
#include "app/status_reporter.h"
#include "mining/watchdog.h"
#include "net/http.h"
#include "net/pool_threads.h"
#include "util/child_process.h"
#include "util/clock.h"

namespace miner {

// A child that has sent no report for this long is stale; the watchdog never acts sooner either.
inline constexpr Clock::Duration kStaleAfter = 3 * kStatusReportPeriod;

// How long past its watchdog's limit a hung child takes to end itself: up to one check period
// before its watchdog fires, then one heartbeat period and the heartbeat's time limit while the
// zeroed hashrate goes out. The supervisor's kill waits this out, so the pool sees the zero.
inline constexpr Clock::Duration kChildWatchdogEnd = kWatchdogCheckPeriod + kHeartbeatInterval + kHeartbeatTimeLimit;

// Per card: the figures, gpu and worker set by the supervisor, and the children in the same order;
// the total of the cards' figures, a stale card's rates left out.
using RigView = StatsView;

class RigMonitor {
 public:
  // `worker` is the rig's worker name; card i's child is "worker-gi".
  RigMonitor(unsigned cards, std::string worker, WatchdogLimits limits, Clock& clock);
  ~RigMonitor();
  RigMonitor(const RigMonitor&) = delete;
  RigMonitor& operator=(const RigMonitor&) = delete;

  // Makes a fresh channel for the child about to start for `card` and returns the descriptor
  // the child is to inherit, or -1 when none could be made (the child then runs unwatched and
  // shows as stale).
  int open_channel(unsigned card);
  // The child for `card` has started (or failed to): closes the child's end here and starts its
  // watch afresh. A failed start keeps the previous figures.
  void child_started(unsigned card, bool started);
  void child_exited(unsigned card, const ChildExit& exit);

  // Reads every report that has arrived on the channels, a bounded number per channel.
  void collect();
  // Takes one report for `card`, as a channel packet. A report that does not parse is counted
  // and changes nothing.
  void receive(unsigned card, std::string_view packet);

  // How long the child for `card` has gone without completing a wave, or without being known to
  // wait for one, when that is beyond max(kStaleAfter, the watchdog's limit for its longest wave
  // + kChildWatchdogEnd);
  // nothing otherwise, and nothing again after mark_killed until its next start.
  std::optional<Clock::Duration> overdue(unsigned card);
  void mark_killed(unsigned card);

  // Collects, then the figures of every card as the stats API shows them.
  RigView view();
  // The total of the cards' last figures (figures_total, every card's rates counted), for the
  // summary lines; the worker is the rig's and the uptime the monitor's own.
  MinerFigures total();

  std::uint64_t rejected_reports() const;

 private:
  struct Card {
    int read_fd = -1;
    int child_fd = -1;                 // until child_started
    std::optional<StatusReport> last;  // from the child now running
    std::optional<Clock::Instant> received_at;
    Clock::Instant healthy_at{};  // the last moment the child was known not to hang
    std::optional<Clock::Duration> longest;
    bool killed = false;
    std::uint64_t restarts = 0;
    bool started_once = false;
    std::optional<ChildExit> last_exit;
  };
  void receive_locked(Card& card, std::string_view packet, Clock::Instant now);
  void collect_locked();
  RigView view_locked(Clock::Instant now);

  const std::string worker_;
  const WatchdogLimits limits_;
  Clock& clock_;
  const Clock::Instant created_;
  mutable std::mutex mutex_;
  std::vector<Card> cards_;
  std::uint64_t rejected_ = 0;
};

}  // namespace miner
