// The rig's side of the status channel: reports parsed with a cap and refused when malformed,
// children shown stale once they go quiet, and the hung-child rule on a fake clock, alone and in
// the supervisor's watch loop.
#include "app/rig_monitor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <variant>
#include <vector>

#include "app/supervisor.h"
#include "mining/figures_table.h"
#include "support/fake_spawner.h"
#include "support/fake_stop.h"
#include "support/scripted_clock.h"
#include "util/clock.h"
#include "util/console.h"
#include "util/stop_signal.h"

namespace miner::test {
namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;

// A report of a card in good order, from which the tests change single fields.
// wave_in_flight_seconds stays unset, so the child counts as idle between waves.
StatusReport sample_report() {
  StatusReport r;
  r.figures.kernel = "lop3";
  r.figures.thermal_state = "ok";
  r.figures.wave = 4096;
  r.figures.device_rate = 123456;
  r.figures.chains = 1u << 20;
  r.figures.waves = 256;
  r.figures.failed_waves = 1;
  r.figures.shares_accepted = 7;
  r.figures.shares_stale = 2;
  r.figures.shares_refused_server = 1;
  r.figures.blocks_found = 1;
  r.figures.last_wave_seconds = 0.25;
  r.figures.last_accepted_share_time = 1.7e9;
  r.figures.temperature = 64;
  r.figures.uptime_seconds = 90;
  // 7 shares of 2^16 hashes each (a share target of 2^240) in 90 s.
  r.figures.accepted_work = 7 * 65536.0;
  r.figures.share_work = 65536;
  // Computed from the figures just set, so the rate and its bounds fit the 7 shares, their work
  // and the 90 s.
  r.figures.pool_side = pool_side_rate(7, r.figures.accepted_work, 90, r.figures.share_work);
  r.figures.pool_reachable = false;
  r.longest_wave_seconds = 0.5;
  r.last_wave_age_seconds = 0.1;
  return r;
}

TEST(StatusReportTest, RoundTripsEveryFigure) {
  const StatusReport sent = sample_report();
  const std::string text = encode_status_report(sent);
  EXPECT_LT(text.size(), kMaxStatusReport);
  auto got = parse_status_report(text);
  ASSERT_TRUE(got.ok()) << got.error().one_line();
  const MinerFigures& f = got->figures;
  EXPECT_EQ(f.kernel, "lop3");
  EXPECT_EQ(f.thermal_state, "ok");
  EXPECT_EQ(f.wave, 4096u);
  EXPECT_EQ(f.device_rate, 123456u);
  EXPECT_EQ(f.chains, 1u << 20);
  EXPECT_EQ(f.waves, 256u);
  EXPECT_EQ(f.failed_waves, 1u);
  EXPECT_EQ(f.shares_accepted, 7u);
  EXPECT_EQ(f.shares_stale, 2u);
  EXPECT_EQ(f.shares_refused_server, 1u);
  EXPECT_EQ(f.blocks_found, 1u);
  EXPECT_EQ(f.last_wave_seconds, 0.25);
  EXPECT_EQ(f.last_accepted_share_time, 1.7e9);
  EXPECT_EQ(f.temperature, 64u);
  EXPECT_EQ(f.pool_side.rate, sent.figures.pool_side.rate);
  EXPECT_EQ(f.pool_side.upper, sent.figures.pool_side.upper);
  EXPECT_EQ(f.accepted_work, 7 * 65536.0);
  EXPECT_EQ(f.share_work, 65536);
  EXPECT_FALSE(f.pool_reachable);
  EXPECT_EQ(f.uptime_seconds, 90);
  EXPECT_EQ(got->longest_wave_seconds, 0.5);
  // A field that was unset must come back unset, not as 0, which would mean a wave launched just
  // now.
  EXPECT_FALSE(got->wave_in_flight_seconds);
  EXPECT_EQ(got->last_wave_age_seconds, 0.1);
}

// Every figure at its widest: texts cut and escaped at their longest, counts at the top of 64
// bits, numbers of 23 characters.
struct Widest {
  // Called through figures::with_value() with a reference to one figure; the branch is chosen at
  // compile time by the figure's type. A quotation mark takes two bytes once escaped in JSON, so a
  // text of nothing else is the longest for its length. The last branch serves the plain integers.
  template <typename T>
  void operator()(T& v) const {
    if constexpr (std::is_same_v<T, std::string>)
      v = std::string(100000, '"');
    else if constexpr (std::is_same_v<T, bool>)
      v = false;
    else if constexpr (std::is_same_v<T, double> || std::is_same_v<T, std::optional<double>>)
      v = 1.2345678901234567e+300;
    else if constexpr (std::is_same_v<T, std::optional<std::uint32_t>>)
      v = std::numeric_limits<std::uint32_t>::max();
    else if constexpr (std::is_same_v<T, std::optional<ThrottleReasons>>)
      v = ThrottleReasons{std::numeric_limits<std::uint64_t>::max()};
    else
      v = std::numeric_limits<T>::max();
  }
};

TEST(StatusReportTest, LongTextsAreCutToKeepTheReportBounded) {
  StatusReport r = sample_report();
  // Going through the table means that a figure added to it later is widened here too, and the
  // size limit is tested with it.
  for (const figures::Entry& e : figures::kTable) figures::with_value(e.member, r.figures, Widest{});
  r.figures.share_work = 1.2345678901234567e+300;
  // These times belong to the report and not to its figures, so the table does not reach them.
  r.wave_in_flight_seconds = r.longest_wave_seconds = r.last_wave_age_seconds = 1.2345678901234567e+300;
  const std::string text = encode_status_report(r);
  EXPECT_LE(text.size(), kMaxStatusReport);
  // Cutting must leave valid JSON behind, for instance no escape sequence split in the middle.
  EXPECT_TRUE(parse_status_report(text).ok()) << text.size();
}

TEST(StatusReportTest, MalformedReportsAreRefused) {
  const std::string ok = encode_status_report(sample_report());
  // The number rows sit just past a limit: 18446744073709551616 is 2^64 and 4294967296 is 2^32.
  // Counts must be written as plain integers, so 1e3 and 5.0 are refused although their values are
  // whole. The last row gives its length of 13, since a string built from the pointer alone would
  // end at the NUL.
  const std::pair<const char*, std::string> cases[] = {
      {"empty", ""},
      {"not_json", "hello"},
      {"array", "[1,2]"},
      {"truncated", ok.substr(0, ok.size() / 2)},
      {"trailing_text", ok + " x"},
      {"two_objects", ok + ok},
      {"negative_count", R"({"chains":-1})"},
      {"fraction_count", R"({"chains":1.5})"},
      {"text_count", R"({"accepted":"7"})"},
      {"count_beyond_64_bits", R"({"waves":18446744073709551616})"},
      {"count_as_exponent", R"({"chains":1e3})"},
      {"count_with_a_point", R"({"chains":5.0})"},
      {"seconds_beyond_a_double", R"({"uptime_seconds":1e999})"},
      {"negative_figure", R"({"uptime_seconds":-3})"},
      {"negative_wave_in_flight", R"({"wave_in_flight_seconds":-1})"},
      {"wave_beyond_32_bits", R"({"wave":4294967296})"},
      {"kernel_not_text", R"({"kernel":5})"},
      {"reachable_not_a_boolean", R"({"pool_reachable":1})"},
      {"negative_share_work", R"({"share_work":-1})"},
      {"kernel_too_long", R"({"kernel":")" + std::string(100, 'k') + "\"}"},
      {"oversized", R"({"pad":")" + std::string(kMaxStatusReport, 'p') + "\"}"},
      {"nul_inside", std::string("{\"chains\":1\0}", 13)},
  };
  for (const auto& [name, text] : cases) EXPECT_FALSE(parse_status_report(text).ok()) << name;
  // An unknown key is skipped, even with a nested value, so a report with additional fields still
  // gives the known ones.
  auto unknown = parse_status_report(R"({"chains":5,"future":{"a":[1,2]}})");
  ASSERT_TRUE(unknown.ok());
  EXPECT_EQ(unknown->figures.chains, 5u);
  // Counts are read as integers, exact past 2^53 and up to the top of 64 bits.
  auto large = parse_status_report(R"({"chains":9007199254740993,"waves":18446744073709551615})");
  ASSERT_TRUE(large.ok()) << large.error().one_line();
  EXPECT_EQ(large->figures.chains, 9007199254740993u);
  EXPECT_EQ(large->figures.waves, std::numeric_limits<std::uint64_t>::max());
}

TEST(StatusChannelTest, TheChildAdoptsOnlyAPacketSocketAndClosesItOnExec) {
  int pipe_fds[2], stream[2], packet[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, stream), 0);
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, packet), 0);
  // Gives a number that was a valid descriptor a moment ago and is closed now, to stand for a
  // channel that is gone.
  const int closed = dup(packet[1]);
  close(closed);
  // The pipe and the stream socket are open descriptors, so a check for an open one is not enough:
  // the kind of socket must match too.
  const std::pair<const char*, std::string> refused[] = {
      {"not_a_number", "abc"},
      {"trailing", std::to_string(packet[1]) + "x"},
      {"standard_stream", "2"},
      {"negative", "-1"},
      {"closed", std::to_string(closed)},
      {"a_pipe", std::to_string(pipe_fds[1])},
      {"a_stream_socket", std::to_string(stream[1])},
      {"empty", ""},
  };
  EXPECT_FALSE(adopt_status_fd(nullptr));
  for (const auto& [name, value] : refused) EXPECT_FALSE(adopt_status_fd(value.c_str())) << name;
  // The socket starts without the close-on-exec flag, as it must to get through the exec that
  // starts a child; the flag seen after adoption is therefore set by adopt_status_fd().
  ASSERT_EQ(fcntl(packet[1], F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(adopt_status_fd(std::to_string(packet[1]).c_str()), packet[1]);
  EXPECT_NE(fcntl(packet[1], F_GETFD) & FD_CLOEXEC, 0);
  for (int fd : {pipe_fds[0], pipe_fds[1], stream[0], stream[1], packet[0], packet[1]}) close(fd);
}

TEST(StatusChannelTest, AFullChannelDropsTheReportInsteadOfWaiting) {
  // Nobody reads from pair[0], so the packets pile up until the socket takes no more.
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair), 0);  // blocking: only the send's flag keeps it from waiting
  const std::string report = encode_status_report(sample_report());
  int sent = 0;
  while (send_status_packet(pair[1], report) && sent < 100000) ++sent;
  EXPECT_GT(sent, 0);
  // Staying below the bound shows that the loop ended on a refused packet and not on its own
  // limit.
  EXPECT_LT(sent, 100000);
  EXPECT_FALSE(send_status_packet(pair[1], std::string(kMaxStatusReport + 1, ' ')));
  close(pair[0]);
  EXPECT_FALSE(send_status_packet(pair[1], report));  // no reader: dropped, and no SIGPIPE ends the test
  close(pair[1]);
}

TEST(RigMonitorTest, PacketsComeThroughTheChannelOversizedAndGarbageOnesAreDropped) {
  FakeClock clock;
  RigMonitor rig(1, "rig1", {}, clock);
  // Numbers 0 to 2 are the standard streams, which the channel must not take.
  const int child_end = rig.open_channel(0);
  ASSERT_GE(child_end, 3);
  // Stands in for the child's copy: child_started() closes the descriptor in this process, and the
  // test still needs an end to send from.
  const int sender = dup(child_end);
  ASSERT_GE(sender, 0);
  rig.child_started(0, true);
  EXPECT_EQ(fcntl(child_end, F_GETFD), -1);  // the parent's copy of the child's end is closed

  const std::string oversized(kMaxStatusReport + 500, '{');
  const std::string garbage = "\xff\xfe not a report";
  const std::string good = encode_status_report(sample_report());
  // A packet socket keeps the boundaries between messages, so a bad packet cannot spoil the next
  // one. The good report goes last to show that reading continues after two rejected ones.
  for (const std::string* packet : {&oversized, &garbage, &good})
    ASSERT_EQ(send(sender, packet->data(), packet->size(), 0), static_cast<ssize_t>(packet->size()));
  // view() takes in the packets waiting on the channel, so it has to come before the count of
  // rejected reports is read.
  const RigView view = rig.view();
  EXPECT_EQ(rig.rejected_reports(), 2u);
  ASSERT_EQ(view.figures.size(), 1u);
  EXPECT_EQ(view.figures[0].chains, 1u << 20);
  // The report carries no worker name; the monitor forms it from the rig's name and the card's
  // number.
  EXPECT_EQ(view.figures[0].worker, "rig1-g0");
  EXPECT_FALSE(view.children[0].stale);
  close(sender);
  EXPECT_FALSE(rig.view().children[0].stale);  // the closed channel leaves the last report in place
}

TEST(RigMonitorTest, AQuietChildIsStaleAndItsRatesAreNotShown) {
  FakeClock clock;
  RigMonitor rig(2, "rig1", {}, clock);
  rig.child_started(0, true);
  rig.child_started(1, true);
  EXPECT_TRUE(rig.view().children[0].stale);  // nothing reported yet
  rig.receive(0, encode_status_report(sample_report()));
  rig.receive(1, encode_status_report(sample_report()));
  // At an age of exactly kStaleAfter card 0 is still fresh; it takes one second more. Card 1
  // reports again at this moment and so remains fresh after that second.
  clock.advance(kStaleAfter);
  rig.receive(1, encode_status_report(sample_report()));
  EXPECT_FALSE(rig.view().children[0].stale);
  clock.advance(1s);
  const RigView view = rig.view();
  EXPECT_TRUE(view.children[0].stale);
  EXPECT_FALSE(view.children[1].stale);

  const BuildInfo build{"1.0", "cpu", false};
  const auto summary = nlohmann::json::parse(summary_json(view, build));
  const auto& gpus = summary.at("gpus");
  ASSERT_EQ(gpus.size(), 2u);
  EXPECT_EQ(gpus[0].at("stale"), true);
  // Rates and the temperature describe the present, so an old value is given as null instead of a
  // number that looks current.
  EXPECT_TRUE(gpus[0].at("device_hashrate").is_null());
  EXPECT_TRUE(gpus[0].at("pool_side_hashrate").is_null());
  EXPECT_TRUE(gpus[0].at("temperature").is_null());
  EXPECT_EQ(gpus[0].at("chains"), 1u << 20);  // totals stay: they are the last known counts
  EXPECT_EQ(gpus[1].at("stale"), false);
  EXPECT_EQ(gpus[1].at("device_hashrate"), 123456);
  EXPECT_EQ(gpus[1].at("worker"), "rig1-g1");

  const std::string metrics = metrics_text(view, build);
  EXPECT_NE(metrics.find("miner_card_reports_stale{gpu=\"0\",worker=\"rig1-g0\"} 1"), std::string::npos) << metrics;
  EXPECT_NE(metrics.find("miner_card_reports_stale{gpu=\"1\",worker=\"rig1-g1\"} 0"), std::string::npos);
  // In the metrics a stale card's rate is left out altogether, not written as 0. The search text
  // ends after the gpu label, so it would match whatever label followed.
  EXPECT_EQ(metrics.find("miner_device_hashrate_hps{gpu=\"0\""), std::string::npos);
  EXPECT_NE(metrics.find("miner_device_hashrate_hps{gpu=\"1\",worker=\"rig1-g1\"} 123456"), std::string::npos);
  EXPECT_EQ(metrics.find("miner_pool_side_hashrate_hps{gpu=\"0\""), std::string::npos);
}

TEST(RigMonitorTest, TheTotalSumsTheCardsCountersAndRatesOnly) {
  FakeClock clock;
  RigMonitor rig(3, "rig1", {}, clock);
  StatusReport a = sample_report(), b = sample_report();
  // 1.5, 2.25 and their sum 3.75 are exact in binary, which allows a comparison without tolerance.
  a.figures.device_busy_seconds = 1.5;
  b.figures.device_busy_seconds = 2.25;
  a.figures.results_invalid = 2;
  b.figures.results_invalid = 3;
  b.figures.last_wave_seconds = 4;
  for (unsigned card = 0; card < 3; ++card) rig.child_started(card, true);
  rig.receive(0, encode_status_report(a));
  rig.receive(2, encode_status_report(b));  // card 1 never reports: it adds nothing
  // The total's uptime follows the monitor's own clock, so it is 42 s and not the 90 s, or twice
  // that, from the reports.
  clock.advance(42s);
  const MinerFigures total = rig.total();
  EXPECT_EQ(total.device_busy_seconds, 3.75);
  EXPECT_EQ(total.results_invalid, 5u);
  // 2u << 20 is twice the 1u << 20 chains of one report.
  EXPECT_EQ(total.chains, 2u << 20);
  EXPECT_EQ(total.device_rate, 2 * 123456u);
  EXPECT_EQ(total.accepted_work, 2 * 7 * 65536.0);
  // Two cards of 7 shares each over the same 90 s: the interval of 14 shares, not twice that of 7.
  const PoolSideRate fourteen = pool_side_rate(14, 14 * 65536.0, 90, 65536);
  EXPECT_DOUBLE_EQ(total.pool_side.rate, fourteen.rate);
  EXPECT_DOUBLE_EQ(total.pool_side.lower, fourteen.lower);
  EXPECT_DOUBLE_EQ(total.pool_side.upper, fourteen.upper);
  // The relative uncertainty shrinks as shares add up, so the upper bound for two cards lies below
  // the sum of their two upper bounds.
  EXPECT_LT(total.pool_side.upper, 2 * a.figures.pool_side.upper);
  EXPECT_EQ(total.last_wave_seconds, 0);  // a card's own level: no total
  EXPECT_FALSE(total.temperature);
  EXPECT_EQ(total.uptime_seconds, 42);
  EXPECT_EQ(total.worker, "rig1");
}

// A card at the top of every integer counter and rate: the rig's sums stay there, not wrapped
// round to what the other card adds.
TEST(RigMonitorTest, TheTotalOfACardAtTheTopOfItsCountsStaysAtTheTop) {
  FakeClock clock;
  RigMonitor rig(2, "rig1", {}, clock);
  constexpr std::uint64_t kTop = std::numeric_limits<std::uint64_t>::max();
  StatusReport top = sample_report();
  std::vector<std::uint64_t MinerFigures::*> counts;
  // Collects the summed figures that are 64-bit integers from the table itself; get_if() gives
  // null for a member of another type, which is how the double counters drop out.
  for (const figures::Entry& e : figures::kTable)
    if (e.kind == figures::Kind::Counter || e.kind == figures::Kind::Rate)
      if (const auto* member = std::get_if<std::uint64_t MinerFigures::*>(&e.member)) counts.push_back(*member);
  // With an empty list the loops below would check nothing and the test would still pass.
  ASSERT_FALSE(counts.empty());
  for (const auto member : counts) top.figures.*member = kTop;
  top.figures.device_busy_seconds = 1.5;
  StatusReport other = sample_report();
  other.figures.device_busy_seconds = 2.25;
  rig.child_started(0, true);
  rig.child_started(1, true);
  rig.receive(0, encode_status_report(top));
  rig.receive(1, encode_status_report(other));
  // A rejected report would leave the total without that card, so both must have been taken in
  // before the sums mean anything.
  ASSERT_EQ(rig.rejected_reports(), 0u);
  const MinerFigures total = rig.total();
  // A plain sum would wrap: the top value plus the other card's 1048576 chains gives 1048575.
  for (const auto member : counts) EXPECT_EQ(total.*member, kTop);
  EXPECT_EQ(total.chains, kTop);
  EXPECT_EQ(total.device_busy_seconds, 3.75);  // a double just adds
}

// Fills in figures that sample_report() leaves alone. The counts set here, 3 to 9, differ from one
// another, so two of them swapped on the way would show.
TEST(StatusReportTest, EveryFigureTheSummaryShowsComesBack) {
  StatusReport sent = sample_report();
  MinerFigures& f = sent.figures;
  f.device_busy_seconds = 12.5;
  f.results_invalid = 9;
  f.shares_refused_client = 3;
  f.shares_refused_other = 4;
  f.shares_failed = 5;
  f.blocks_accepted = 6;
  f.blocks_refused = 7;
  f.blocks_failed = 8;
  f.lost_fraction = 0.125;
  f.fee_seconds = 30;
  f.start_time = 1.6e9;
  auto got = parse_status_report(encode_status_report(sent));
  ASSERT_TRUE(got.ok()) << got.error().one_line();
  const BuildInfo build{"1.0", "cpu", false};
  // Comparing the summary made from each side covers what the status page shows without naming the
  // fields again.
  EXPECT_EQ(summary_json(card_view(got->figures), build), summary_json(card_view(f), build));
}

// Reports at given times after the child's start, then the quiet time the rule still allows.
struct Sent {
  Clock::Duration at;
  std::optional<double> in_flight;
  std::optional<double> longest;
};

TEST(RigMonitorTest, HungChildRule) {
  struct Case {
    const char* name;
    std::vector<Sent> reports;
    Clock::Duration allowed;  // overdue from one second beyond this, counted from the start
  };
  // The limit is five times the longest wave but at least 60 s, plus the time the child's own
  // watchdog needs. A report at 100 s with a wave 10 s in flight puts the launch at 90 s; a
  // longest wave of 30 s adds 150 and the watchdog 18, so the child is allowed 258 s. In the last
  // row the launch would be 48 s, earlier than the idle report at 50 s, so the count still runs
  // from 50.
  const Case cases[] = {
      {"silent_from_the_start_gets_the_first_wave_limit", {}, 10min + kChildWatchdogEnd},
      {"in_flight_runs_from_its_launch", {{100s, 10.0, 30.0}}, 90s + 150s + kChildWatchdogEnd},
      {"the_floor_under_short_waves", {{10s, std::nullopt, 0.5}}, 10s + 60s + kChildWatchdogEnd},
      {"stopped_while_idle_after_a_long_wave", {{10s, std::nullopt, 20.0}}, 10s + 100s + kChildWatchdogEnd},
      {"a_later_in_flight_report_moves_nothing_back",
       {{50s, std::nullopt, 1.0}, {52s, 4.0, 1.0}},
       50s + 60s + kChildWatchdogEnd},
  };
  // The child's own watchdog: fired within a second of its limit, then a heartbeat period (12 s)
  // and the heartbeat's time limit (5 s) for the zeroed hashrate.
  EXPECT_EQ(kChildWatchdogEnd, 18s);
  for (const Case& c : cases) {
    FakeClock clock;
    const Clock::Instant start = clock.now();
    RigMonitor rig(1, "rig1", {}, clock);
    rig.child_started(0, true);
    for (const Sent& s : c.reports) {
      // Moves the clock to a time measured from the start, however far the earlier reports have
      // taken it.
      clock.advance(start + s.at - clock.now());
      StatusReport r = sample_report();
      r.wave_in_flight_seconds = s.in_flight;
      r.longest_wave_seconds = s.longest;
      rig.receive(0, encode_status_report(r));
    }
    // The limit itself is still allowed; overdue() turns true only beyond it, here one second
    // later.
    clock.advance(start + c.allowed - clock.now());
    EXPECT_FALSE(rig.overdue(0)) << c.name;
    clock.advance(1s);
    ASSERT_TRUE(rig.overdue(0)) << c.name;
    // Once marked, the child is no longer overdue, so a supervisor that looks again before the
    // exit does not kill it twice. A new start sets the count going afresh.
    rig.mark_killed(0);
    EXPECT_FALSE(rig.overdue(0)) << c.name << ": killed once";
    rig.child_started(0, true);
    EXPECT_FALSE(rig.overdue(0)) << c.name << ": a fresh start";
  }
}

TEST(RigMonitorTest, IdleReportsKeepAChildAlive) {
  FakeClock clock;
  RigMonitor rig(1, "rig1", {}, clock);
  rig.child_started(0, true);
  // 1000 reports at 2 s make 2000 s, far past even the first wave's limit of 10 minutes and 18 s,
  // so only the reports keep the child from being overdue.
  for (int i = 0; i < 1000; ++i) {
    clock.advance(2s);
    rig.receive(0, encode_status_report(sample_report()));
    ASSERT_FALSE(rig.overdue(0)) << i;
  }
}

TEST(RigMonitorTest, TheSupervisorKillsAChildThatStoppedReportingAndRestartsIt) {
  RecordingConsole console;
  ScriptedClock clock;
  FakeSpawner spawner{clock};
  FakeStop stop;
  RigMonitor rig(2, "rig1", {}, clock);
  StatusReport idle = sample_report();
  idle.longest_wave_seconds = 1.0;
  // The hook runs after the supervisor's sleeps and plays the children's part, with `n` counting
  // the sleeps from 0.
  clock.after_sleep = [&](std::size_t n) {
    rig.receive(0, encode_status_report(idle));              // card 0 reports throughout
    if (n == 0) rig.receive(1, encode_status_report(idle));  // card 1 once, then never again
    // Two children start at first, so the third start is card 1's replacement, and the run can end
    // there.
    if (spawner.started.size() == 3) stop.sig = SIGTERM;
  };
  RunConfig config;
  config.worker = "rig1";
  config.mode = SoloMode{"http://127.0.0.1:1"};
  auto r =
      run_supervisor(config, 2, {console, clock, spawner, stop, [] { return Result<std::string>("/bin/m"); }, &rig});
  ASSERT_TRUE(r.ok()) << r.error().one_line();
  EXPECT_EQ(*r, SIGTERM);

  // Card 1's last report came 2 s after its start: with 1 s waves the limit is the 60 s floor and
  // the 18 s its own watchdog takes to end it, passed on the pass 82 s after the start.
  EXPECT_EQ(console.texts(Stream::Err), (Args{"GPU 1 instance: no wave completed for 80s; killing it.",
                                              "GPU 1 instance exited (signal: 9 (SIGKILL)); restarting in 3s."}));
  ASSERT_EQ(spawner.started.size(), 3u);
  // The first signal is already SIGKILL: a child that has gone silent is not asked to end with
  // SIGTERM first.
  EXPECT_EQ(spawner.started[1]->signals.front().first, SIGKILL);
  // Card 0 may get a signal only from the shutdown, so any first one must be SIGTERM.
  EXPECT_TRUE(spawner.started[0]->signals.empty() || spawner.started[0]->signals.front().first == SIGTERM);
  for (const auto& s : spawner.started) {
    EXPECT_GE(s->command.pass_fd, 3);
    const auto& env = s->command.env;
    // The child learns the number of its channel from this variable, so it must name the very
    // descriptor that is passed to it, after a restart as well.
    EXPECT_NE(std::find(env.begin(), env.end(),
                        std::pair<std::string, std::string>(kStatusFdVariable, std::to_string(s->command.pass_fd))),
              env.end());
  }
  const RigView view = rig.view();
  EXPECT_EQ(view.children[0].restarts, 0u);
  EXPECT_EQ(view.children[1].restarts, 1u);
  EXPECT_EQ(view.children[1].last_exit, ChildExit::killed(SIGKILL));
  const Args out = console.texts(Stream::Out);
  ASSERT_FALSE(out.empty());
  EXPECT_TRUE(out.back().starts_with("final rig summary: uptime=")) << out.back();
  // These are the counts of card 0 alone: the new child on card 1 has not reported, and those of
  // its predecessor are not carried over. The 3 refused are 2 stale shares and 1 refused by the
  // server.
  EXPECT_NE(out.back().find(" chains=1048576 shares accepted=7 refused=3 "), std::string::npos) << out.back();
}

// With --summary-secs the supervisor prints the rig's total at that period, between its passes,
// the last one on the stop.
TEST(RigMonitorTest, TheSupervisorPrintsTheRigTotalAtTheSummaryPeriod) {
  ScriptedClock clock;
  const Clock::Instant start = clock.now();
  // Each line with the time it was printed at.
  struct TimedConsole final : Console {
    explicit TimedConsole(Clock& c) : clock(c) {}
    void line(Stream stream, std::string_view text) override {
      // The closing line begins with "final rig summary: " and so does not match; only the
      // periodic ones are timed.
      if (text.starts_with("rig summary: ")) printed_at.push_back(clock.now());
      // The line goes on to an ordinary recording console, which keeps the texts for the checks at
      // the end.
      lines.line(stream, text);
    }
    Clock& clock;
    std::vector<Clock::Instant> printed_at;
    RecordingConsole lines;
  } console(clock);
  FakeSpawner spawner{clock};
  FakeStop stop;
  RigMonitor rig(2, "rig1", {}, clock);
  clock.after_sleep = [&](std::size_t) {
    rig.receive(0, encode_status_report(sample_report()));
    rig.receive(1, encode_status_report(sample_report()));
    // 16 s lies after the third period at 15 s and before the fourth at 20 s, so exactly three
    // periodic lines are due.
    if (clock.now() - start >= 16s) stop.sig = SIGTERM;
  };
  RunConfig config;
  config.worker = "rig1";
  config.summary_secs = 5;
  config.mode = SoloMode{"http://127.0.0.1:1"};
  auto r =
      run_supervisor(config, 2, {console, clock, spawner, stop, [] { return Result<std::string>("/bin/m"); }, &rig});
  ASSERT_TRUE(r.ok()) << r.error().one_line();
  // The passes sleep 2 s, but wake for the period.
  EXPECT_EQ(console.printed_at, (std::vector<Clock::Instant>{start + 5s, start + 10s, start + 15s}));
  const Args out = console.lines.texts(Stream::Out);
  const auto total =
      std::find_if(out.begin(), out.end(), [](const std::string& l) { return l.starts_with("rig summary: "); });
  // Stops the test before the iterator is read if no such line was printed.
  ASSERT_NE(total, out.end());
  // Twice the counts of one report: 2 * 1048576 chains, 2 * 7 accepted and 2 * 3 refused shares.
  EXPECT_NE(total->find(" chains=2097152 shares accepted=14 refused=6 "), std::string::npos) << *total;
  EXPECT_TRUE(out.back().starts_with("final rig summary: uptime=")) << out.back();
}

// A child stuck in a wave keeps reporting it in flight; its own watchdog zeroes the hashrate at the
// 60 s limit and ends it with status 70 once the next heartbeat has carried the zero. The
// supervisor leaves it that time.
TEST(RigMonitorTest, AHungChildIsLeftToEndByItsOwnWatchdog) {
  RecordingConsole console;
  ScriptedClock clock;
  FakeSpawner spawner{clock};
  FakeStop stop;
  RigMonitor rig(1, "rig1", {}, clock);
  const Clock::Instant start = clock.now();
  clock.after_sleep = [&](std::size_t) {
    const Clock::Duration ran = clock.now() - start;
    auto& hung = *spawner.started[0];
    // At 78 s the child ends by itself, provided the supervisor has not signalled it before. That
    // is the last moment at which it is not yet overdue, so the two limits meet without
    // overlapping.
    if (ran >= 60s + kChildWatchdogEnd && !hung.exit && hung.signals.empty()) {
      hung.exit = ChildExit::exited(kWatchdogStatus);
    } else if (spawner.started.size() == 1) {
      StatusReport stuck = sample_report();
      stuck.longest_wave_seconds = 1.0;
      // The time in flight grows with the clock, so the launch worked out from it stays at the
      // start and these reports do not extend the limit.
      stuck.wave_in_flight_seconds = std::chrono::duration<double>(ran).count();
      rig.receive(0, encode_status_report(stuck));
    }
    // The second condition ends the run after 10 minutes even if no restart happens, so a failure
    // shows up in the checks below and not as an endless loop.
    if (spawner.started.size() == 2 || ran > 10min) stop.sig = SIGTERM;
  };
  RunConfig config;
  config.worker = "rig1";
  config.mode = SoloMode{"http://127.0.0.1:1"};
  auto r =
      run_supervisor(config, 1, {console, clock, spawner, stop, [] { return Result<std::string>("/bin/m"); }, &rig});
  ASSERT_TRUE(r.ok()) << r.error().one_line();
  // The exit with status 70 is the only message; a line about killing the child would mean the
  // supervisor had stepped in.
  EXPECT_EQ(console.texts(Stream::Err), Args{"GPU 0 instance exited (exit status: 70); restarting in 3s."});
  EXPECT_TRUE(spawner.started[0]->signals.empty());
  ASSERT_EQ(spawner.started.size(), 2u);
}

}  // namespace
}  // namespace miner::test
