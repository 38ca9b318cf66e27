/*
 * Keeps one record per card, fed by status packets from the child's socket and by notices of
 * starts, exits and kills, and derives from it both the watchdog's verdict and the figures shown.
 * For each start, open_channel comes first and child_started after it. Packets are read only when
 * collect, view or total runs; overdue reads none and judges by what has been taken in, so the
 * channels need draining before it. One mutex guards the records, and the methods ending in
 * _locked expect the caller to hold it.
 */
#include "app/rig_monitor.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "mining/figures_total.h"

namespace miner {
namespace {

// Packets read per channel and collect(): a child sends one per period, so this only bounds a
// child that floods its channel.
constexpr int kMaxPacketsPerCollect = 32;

Clock::Duration seconds_duration(double seconds) {
  // Reports carry non-negative finite figures; a day bounds any wave worth watching.
  return std::chrono::duration_cast<Clock::Duration>(std::chrono::duration<double>(std::min(seconds, 86400.0)));
}

void close_fd(int& fd) {
  if (fd >= 0) close(fd);
  // Marks the descriptor as gone, so a second call cannot close a number that has since been
  // reused.
  fd = -1;
}

}  // namespace

RigMonitor::RigMonitor(unsigned cards, std::string worker, WatchdogLimits limits, Clock& clock)
    : worker_(std::move(worker)), limits_(limits), clock_(clock), created_(clock.now()), cards_(cards) {
  const Clock::Instant now = clock_.now();
  for (Card& card : cards_) card.healthy_at = now;
}

RigMonitor::~RigMonitor() {
  for (Card& card : cards_) {
    close_fd(card.read_fd);
    close_fd(card.child_fd);
  }
}

int RigMonitor::open_channel(unsigned index) {
  const std::lock_guard lock(mutex_);
  Card& card = cards_.at(index);
  // Reports still unread in the previous child's channel go with it and cannot be credited to the
  // next child.
  close_fd(card.read_fd);
  close_fd(card.child_fd);
  // SOCK_SEQPACKET keeps packet boundaries, so one receive yields one whole report.
  int pair[2];
  // Close-on-exec on both ends: only the child started with its end named inherits it.
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair) != 0) return -1;
  card.read_fd = pair[0];
  card.child_fd = pair[1];
  // The child is never held up by a full channel: its sends do not wait.
  return card.child_fd;
}

void RigMonitor::child_started(unsigned index, bool started) {
  const std::lock_guard lock(mutex_);
  Card& card = cards_.at(index);
  // Closed even after a failed start: while this process holds a copy, the reading end would not
  // see that the child's end is closed.
  close_fd(card.child_fd);
  if (!started) return;
  // The first start is no restart: three starts count as two.
  if (card.started_once) ++card.restarts;
  card.started_once = true;
  // The old process's reports and longest wave must not speak for the new one. The last exit
  // stays, to be shown beside the new child.
  card.last.reset();
  card.received_at.reset();
  card.longest.reset();
  card.killed = false;
  card.healthy_at = clock_.now();
}

void RigMonitor::child_exited(unsigned index, const ChildExit& exit) {
  const std::lock_guard lock(mutex_);
  cards_.at(index).last_exit = exit;
}

void RigMonitor::collect() {
  const std::lock_guard lock(mutex_);
  collect_locked();
}

void RigMonitor::collect_locked() {
  const Clock::Instant now = clock_.now();
  // One byte over the limit, so a packet that is too long shows by its length as well as by
  // MSG_TRUNC.
  char buffer[kMaxStatusReport + 1];
  for (Card& card : cards_) {
    for (int n = 0; card.read_fd >= 0 && n < kMaxPacketsPerCollect; ++n) {
      iovec io{buffer, sizeof buffer};
      msghdr message{};
      message.msg_iov = &io;
      message.msg_iovlen = 1;
      const ssize_t got = recvmsg(card.read_fd, &message, MSG_DONTWAIT);
      // An interrupted read uses up a turn too, so the loop stays bounded.
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;  // nothing waiting, or the child's end is closed
      if ((message.msg_flags & MSG_TRUNC) != 0 || static_cast<std::size_t>(got) > kMaxStatusReport) {
        ++rejected_;
        continue;
      }
      receive_locked(card, std::string_view(buffer, static_cast<std::size_t>(got)), now);
    }
  }
}

void RigMonitor::receive(unsigned index, std::string_view packet) {
  const std::lock_guard lock(mutex_);
  receive_locked(cards_.at(index), packet, clock_.now());
}

void RigMonitor::receive_locked(Card& card, std::string_view packet, Clock::Instant now) {
  auto report = parse_status_report(packet);
  if (!report) {
    ++rejected_;
    return;
  }
  // Arrival alone ends staleness; whether waves complete is judged apart, through healthy_at.
  card.received_at = now;
  if (report->longest_wave_seconds) card.longest = seconds_duration(*report->longest_wave_seconds);
  // Waiting for work or cooling down is not hanging: only a wave in flight runs the limit.
  const Clock::Instant healthy =
      report->wave_in_flight_seconds ? now - seconds_duration(*report->wave_in_flight_seconds) : now;
  // Never moves back: a report at 100 s with a wave 30 s in flight gives 70 s, but if 80 s was
  // already reached, 80 s stays.
  card.healthy_at = std::max(card.healthy_at, healthy);
  card.last = std::move(report.value());
}

std::optional<Clock::Duration> RigMonitor::overdue(unsigned index) {
  const std::lock_guard lock(mutex_);
  const Card& card = cards_.at(index);
  if (card.killed) return std::nullopt;
  const Clock::Duration quiet = clock_.now() - card.healthy_at;
  const Clock::Duration limit = watchdog_limit(limits_, card.longest);
  // Compared by subtraction because adding to a limit near the maximum would overflow; such a
  // limit becomes the maximum, which no quiet time exceeds.
  const Clock::Duration allowed =
      limit > Clock::Duration::max() - kChildWatchdogEnd ? Clock::Duration::max() : limit + kChildWatchdogEnd;
  if (quiet <= std::max(kStaleAfter, allowed)) return std::nullopt;
  return quiet;
}

void RigMonitor::mark_killed(unsigned index) {
  const std::lock_guard lock(mutex_);
  cards_.at(index).killed = true;
}

// The first loop makes an entry for each card, reported or not, so that figures and children share
// their indices. The second passes only cards with a report to the total, each marked fresh or
// stale.
RigView RigMonitor::view_locked(Clock::Instant now) {
  RigView view;
  std::vector<CardFigures> reported;
  for (unsigned i = 0; i < cards_.size(); ++i) {
    const Card& card = cards_[i];
    MinerFigures f = card.last ? card.last->figures : MinerFigures{};
    f.gpu = i;
    f.worker = worker_ + "-g" + std::to_string(i);
    if (!card.last) f.thermal_state = "unknown";
    view.figures.push_back(std::move(f));
    const bool stale = !card.received_at || now - *card.received_at > kStaleAfter;
    view.children.push_back(RigChild{stale, card.restarts, card.last_exit});
  }
  for (unsigned i = 0; i < cards_.size(); ++i)
    if (cards_[i].last) reported.push_back({view.figures[i], !view.children[i].stale});
  view.total = figures_total(reported);
  view.total.worker = worker_;
  return view;
}

RigView RigMonitor::view() {
  const std::lock_guard lock(mutex_);
  collect_locked();
  return view_locked(clock_.now());
}

MinerFigures RigMonitor::total() {
  const std::lock_guard lock(mutex_);
  collect_locked();
  std::vector<CardFigures> reported;
  for (const Card& card : cards_)
    if (card.last) reported.push_back({card.last->figures});
  MinerFigures sum = figures_total(reported);
  sum.worker = worker_;
  // Runs from the monitor's creation, so a child's restart does not set it back.
  sum.uptime_seconds = std::max(0.0, std::chrono::duration<double>(clock_.now() - created_).count());
  return sum;
}

std::uint64_t RigMonitor::rejected_reports() const {
  const std::lock_guard lock(mutex_);
  return rejected_;
}

}  // namespace miner
