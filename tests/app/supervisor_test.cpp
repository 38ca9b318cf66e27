/*
 * Checks how a rig's cards are counted and listed, how the command of each card's child is built,
 * and how the supervisor launches, watches, restarts and stops those children. No real process or
 * time is involved: a fake spawner hands out child states, and a scripted clock runs a hook after
 * each sleep in which a test ends a child or raises the stop. The hook is the one place where the
 * world changes while the supervisor runs, so sleep numbers, counted from 0, serve as the timeline
 * of a test. Fixtures share the config, console, clock, spawner and stop, and expectations read
 * what the spawner and console recorded. The self-test and bench fixtures build on the same base
 * but expect one run per card, with a verdict and no restarts.
 */
#include "app/supervisor.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <functional>

#include "support/fake_command.h"
#include "support/fake_spawner.h"
#include "support/fake_stop.h"
#include "support/scripted_clock.h"
#include "util/stop_signal.h"

namespace miner::test {
namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;

const std::string kProgram = "/opt/rig/corvane-gpu-miner";
const std::string kAddr(64, 'a');

// A card is a line that begins with "GPU" and a space once leading white space, Unicode spaces
// included, is dropped. The count is at least 1, so an empty list still gives one card to work
// with.
TEST(CountGpusTest, CountsLinesStartingWithGpu) {
  struct Case {
    const char* name;
    std::string out;
    std::string err;
    unsigned count;
  };
  const Case cases[] = {
      {"four", "GPU 0: A (UUID: GPU-0)\nGPU 1: B\nGPU 2: C\nGPU 3: D\n", "", 4},
      {"empty", "", "", 1},
      {"no_devices", "No devices were found\n", "", 1},
      {"leading_white_space", " \tGPU 0: a\n\u3000GPU 1: b\n\u00a0\u2009GPU 2: c\n", "", 3},
      {"other_lines", "GPU 0: a\n  MIG 1g.5gb Device 0: (UUID: MIG-GPU-1)\nGPU0\ngpu 1\nGPU\nmy GPU 2\n", "", 1},
      {"bare_prefix", "GPU \nGPU \r\nGPU\r\n", "", 2},
      {"crlf_and_no_final_lf", "GPU 0: a\r\nGPU 1: b\r\nGPU 2: c", "", 3},
      {"invalid_utf8", "GPU 0: \xfe\xff\n\xffGPU 1\n\xc0\xa0GPU 2\n\xe2\x80GPU 3\nGPU 4\n", "", 2},
      {"stderr_and_status_ignored", "GPU 0: a\nGPU 1: b\n", "GPU 2: c\nGPU 3: d\n", 2},
  };
  for (const Case& c : cases) {
    FakeCommandRunner runner;
    // The status is 6 in every case, so the whole table also shows that a failing status does not
    // discard the lines printed.
    runner.respond(CommandOutput{true, 6, c.out, c.err});
    EXPECT_EQ(count_gpus(runner), c.count) << c.name;
    ASSERT_EQ(runner.calls.size(), 1u);
    EXPECT_EQ(runner.calls[0].program, "nvidia-smi");
    EXPECT_EQ(runner.calls[0].args, Args{"-L"});
  }
}

// The runner has no response set, which stands for a tool that could not be run; the count falls
// back to 1.
TEST(CountGpusTest, ToolThatCannotRunCountsOne) {
  FakeCommandRunner runner;
  EXPECT_EQ(count_gpus(runner), 1u);
}

// A list without a card says why, in a few words fit for one line.
TEST(CountGpusTest, AListWithoutACardSaysWhy) {
  struct Case {
    const char* name;
    CommandOutput output;
    std::optional<std::string> problem;
  };
  // A problem is reported only when no card was listed, so status 6 with two cards is none.
  // Otherwise the text joins the failure, if there was one, and the first line of what the tool
  // printed, from stderr when stdout is empty. Control characters are escaped, as the text ends up
  // on the operator's console.
  const Case cases[] = {
      {"cards", {true, 0, "GPU 0: A\n", ""}, std::nullopt},
      {"cards_despite_a_status", {true, 6, "GPU 0: A\nGPU 1: B\n", ""}, std::nullopt},
      {"no_driver",
       {true, 9, "NVIDIA-SMI has failed because it couldn't communicate with the NVIDIA driver.\nMore\n", ""},
       "exit status 9: NVIDIA-SMI has failed because it couldn't communicate with the NVIDIA driver."},
      {"status_and_stderr",
       {true, 255, "", "Failed to initialize NVML: Driver/library version mismatch\n"},
       "exit status 255: Failed to initialize NVML: Driver/library version mismatch"},
      {"no_devices", {true, 0, "No devices were found\n", ""}, "no card listed: No devices were found"},
      {"silent", {true, 0, "", ""}, "no card listed"},
      {"killed", {false, -1, "", ""}, "ended by a signal"},
      {"escaped", {true, 1, "bad\x1b[2J\n", ""}, "exit status 1: bad\\x1b[2J"},
  };
  for (const Case& c : cases) {
    FakeCommandRunner runner;
    runner.respond(c.output);
    const GpuListing listing = list_gpus(runner);
    EXPECT_EQ(listing.problem, c.problem) << c.name;
    // Even a listing with a problem reports at least one card, so a caller can't take the count
    // alone as proof that a card was seen.
    EXPECT_GE(listing.cards, 1u) << c.name;
  }
  FakeCommandRunner cannot_run;
  const GpuListing none = list_gpus(cannot_run);
  ASSERT_TRUE(none.problem.has_value());
  EXPECT_EQ(none.cards, 1u);
}

// Each card's name and UUID from its line "GPU i: NAME (UUID: ...)"; a line of another form counts
// its card without them.
TEST(CountGpusTest, ListsEachCardsNameAndUuid) {
  FakeCommandRunner runner;
  // Nine lines count as cards but four yield an identity. Card 1's first name holds parentheses,
  // so the name has to run up to the "(UUID:" part and not to the first bracket. Cards 2, 3, x and
  // 5 lack a UUID, a name, a numeric index and a closing bracket. The second line for index 1
  // counts as a card, yet the first identity for that index is kept.
  runner.respond({true, 0,
                  "GPU 0: NVIDIA GeForce RTX 3060 (UUID: GPU-5d5b7f2c-1f11-4a0b-9c5f-2d0e8a9b7c31)\r\n"
                  "  MIG 1g.5gb     Device  0: (UUID: MIG-0b1c2d3e)\n"
                  "GPU 1: Tesla (X) v2 (UUID: GPU-bbbb)\n"
                  "GPU 2: No identity\n"
                  "GPU 3: (UUID: GPU-no-name)\n"
                  "GPU x: Bad index (UUID: GPU-cccc)\n"
                  "GPU 4: Spaced Out  (UUID: GPU-dddd)  \n"
                  "GPU 5: Open (UUID: GPU-eeee\n"
                  "GPU 1: Again (UUID: GPU-ffff)\n"
                  "\u00a0GPU 6: Far (UUID: GPU-gggg)",
                  ""});
  const GpuListing listing = list_gpus(runner);
  EXPECT_EQ(listing.cards, 9u);
  EXPECT_FALSE(listing.problem);
  EXPECT_EQ(listing.gpus,
            (std::vector<ListedGpu>{{0, "NVIDIA GeForce RTX 3060", "GPU-5d5b7f2c-1f11-4a0b-9c5f-2d0e8a9b7c31"},
                                    {1, "Tesla (X) v2", "GPU-bbbb"},
                                    {4, "Spaced Out", "GPU-dddd"},
                                    {6, "Far", "GPU-gggg"}}));
  FakeCommandRunner none;
  none.respond({true, 0, "No devices were found\n", ""});
  EXPECT_TRUE(list_gpus(none).gpus.empty());
}

TEST(ExitStatusTextTest, Table) {
  EXPECT_EQ(exit_status_text(ChildExit::exited(0)), "exit status: 0");
  EXPECT_EQ(exit_status_text(ChildExit::exited(75)), "exit status: 75");
  EXPECT_EQ(exit_status_text(ChildExit::killed(SIGKILL)), "signal: 9 (SIGKILL)");
  EXPECT_EQ(exit_status_text(ChildExit::killed(SIGTERM)), "signal: 15 (SIGTERM)");
  EXPECT_EQ(exit_status_text(ChildExit::killed(SIGSEGV, true)), "signal: 11 (SIGSEGV) (core dumped)");
  EXPECT_EQ(exit_status_text(ChildExit::killed(SIGABRT, true)), "signal: 6 (SIGABRT) (core dumped)");
  // Real-time signals have no name in the text, just the number. The number is computed here
  // because SIGRTMIN is not a fixed constant under glibc.
  EXPECT_EQ(exit_status_text(ChildExit::killed(SIGRTMIN + 2)), "signal: " + std::to_string(SIGRTMIN + 2));
}

// Builds the config the way a command line would, so defaults and checks of build_run_config
// apply. The check is an EXPECT because a gtest ASSERT can't be used in a function that returns a
// value.
RunConfig pool_config(CommandLine line) {
  static constexpr std::array<std::uint8_t, 32> kSeed{};
  static constexpr std::array<std::uint8_t, 17> kDomain{};
  auto config = build_run_config(line, {true, "127.0.0.1", "", kSeed, kDomain});
  EXPECT_TRUE(config.ok());
  return *config;
}

CommandLine rig_line() {
  CommandLine line;
  line.pool_url = "http://127.0.0.1:8090";
  line.address = kAddr;
  line.worker = "rig1";
  return line;
}

// The values are chosen to differ from the defaults and to be awkward. A tpb of -1 goes as one
// word, "--tpb=-1", since a separate "-1" could be read as an option. The address keeps its
// surrounding white space, a poll_secs of 0 is still passed, and the node is left out because the
// child works for a pool.
TEST(GpuChildCommandTest, ArgumentsAndEnvironment) {
  CommandLine line = rig_line();
  line.pool_url = "https://127.0.0.1:1234/x";
  line.address = "  " + kAddr + "\t";
  line.node = "http://node.test";
  line.poll_secs = 0;
  line.wave = 77;
  line.tpb = -1;
  line.temp_max = 69;
  const ChildCommand c = gpu_child_command(kProgram, 3, pool_config(line));
  EXPECT_EQ(c.program, kProgram);
  EXPECT_EQ(c.args,
            (Args{"--gpu-index", "3", "--worker", "rig1-g3", "--wave", "77", "--tpb=-1", "--temp-max", "69",
                  "--poll-secs", "0", "--pool-url", "https://127.0.0.1:1234/x", "--address", "  " + kAddr + "\t"}));
  using Env = std::vector<std::pair<std::string, std::string>>;
  // CUDA_VISIBLE_DEVICES confines the child to its card. CUDA_DEVICE_ORDER must go with it: by
  // default CUDA may number the cards fastest first, whereas nvidia-smi numbers them by PCI bus,
  // and card 3 of the list could then be another card to the child.
  EXPECT_EQ(c.env, (Env{{"CUDA_VISIBLE_DEVICES", "3"}, {"CUDA_DEVICE_ORDER", "PCI_BUS_ID"}}));

  // With little given, the defaults are still written out in full, so the child does not depend on
  // working out the same ones itself.
  CommandLine plain;
  plain.pool_url = line.pool_url;
  plain.address = kAddr;
  const ChildCommand defaults = gpu_child_command(kProgram, 0, pool_config(plain));
  EXPECT_EQ(defaults.args,
            (Args{"--gpu-index", "0", "--worker", "gpu-worker-g0", "--wave", "16384", "--tpb", "128", "--temp-max", "0",
                  "--poll-secs", "2", "--pool-url", *line.pool_url, "--address", kAddr}));
}

TEST(GpuChildCommandTest, TheLinePrefixIsPassedOnWithTheCard) {
  CommandLine line = rig_line();
  line.pool_url = "http://127.0.0.1:1234";
  line.address = kAddr;
  // A prefix that is set but empty still yields "[gpu2] ", while one left unset, as in the tests
  // above, adds no argument. The card's tag comes after the operator's text. A prefix that starts
  // with a dash is joined to its option by "=", for the same reason as a negative tpb.
  for (const auto& [given, passed] : std::vector<std::pair<std::string, std::string>>{
           {"", "[gpu2] "}, {"rig7 ", "rig7 [gpu2] "}, {"-x ", "--line-prefix=-x [gpu2] "}}) {
    line.line_prefix = given;
    const Args args = gpu_child_command(kProgram, 2, pool_config(line)).args;
    ASSERT_GE(args.size(), 2u);
    if (passed.starts_with("--"))
      EXPECT_EQ(args.back(), passed) << given;
    else
      EXPECT_EQ(Args(args.end() - 2, args.end()), (Args{"--line-prefix", passed})) << given;
  }
}

// In solo mode the node takes the place of the pool URL and address, neither of which appears
// among the arguments.
TEST(GpuChildCommandTest, SoloSupervisorPassesItsNodeOn) {
  RunConfig config;
  config.worker = "w";
  config.node = "http://node.test/";
  config.mode = SoloMode{"http://node.test/"};
  const ChildCommand c = gpu_child_command(kProgram, 1, config);
  EXPECT_EQ(c.args, (Args{"--gpu-index", "1", "--worker", "w-g1", "--wave", "16384", "--tpb", "128", "--temp-max", "0",
                          "--poll-secs", "2", "--node", "http://node.test/"}));
}

class SupervisorTest : public testing::Test {
 protected:
  // `script` runs after each sleep; a loop that never stops is ended after 1000 sleeps.
  Result<int> run(
      unsigned cards, std::function<void(std::size_t)> script,
      ProgramFinder find = [] { return Result<std::string>(kProgram); }) {
    // The script goes first so that its own stop is in place before the limit is looked at; the
    // limit then leaves that signal alone. A run ended by the limit returns SIGUSR1, which no test
    // here expects as its result.
    clock.after_sleep = [this, script](std::size_t n) {
      if (script) script(n);
      if (n >= 1000 && !stop.sig) stop.sig = SIGUSR1;
    };
    return run_supervisor(config, cards, {console, clock, spawner, stop, std::move(find)});
  }
  std::vector<Clock::Duration> sleeps() const { return clock.fake.sleeps; }

  // The spawner is built from the clock, so the clock has to be declared before it: members are
  // initialised in the order of their declaration.
  RunConfig config = pool_config(rig_line());
  RecordingConsole console;
  ScriptedClock clock;
  FakeSpawner spawner{clock};
  FakeStop stop;
};

// The sleep of a single watch pass, when nothing has to be restarted or waited for.
const std::vector<Clock::Duration> kPass{2s};

TEST_F(SupervisorTest, StartsOneChildPerCardAndPassesTheStopOn) {
  auto r = run(4, [&](std::size_t) { stop.sig = SIGTERM; });
  ASSERT_TRUE(r.ok()) << r.error().one_line();
  EXPECT_EQ(*r, SIGTERM);
  EXPECT_EQ(
      console.texts(Stream::Out),
      Args{"multi-GPU: 4 cards detected \u2014 launching one instance per card (workers rig1-g0 \u2026 rig1-g3)."});
  EXPECT_TRUE(console.texts(Stream::Err).empty());
  EXPECT_EQ(spawner.cards_started(), (std::vector<unsigned>{0, 1, 2, 3}));
  for (unsigned i = 0; i < 4; ++i) {
    const auto& s = *spawner.started[i];
    // Comparing with gpu_child_command shows that the supervisor uses it unchanged; the literal
    // worker name below checks the card number without relying on that function.
    const ChildCommand expected = gpu_child_command(kProgram, i, config);
    EXPECT_EQ(s.command.program, kProgram);
    EXPECT_EQ(s.command.args, expected.args);
    EXPECT_EQ(s.command.args[3], "rig1-g" + std::to_string(i));
    EXPECT_EQ(s.command.env, expected.env);
    ASSERT_EQ(s.signals.size(), 1u);
    EXPECT_EQ(s.signals[0].first, SIGTERM);
  }
  EXPECT_EQ(sleeps(), kPass);  // the children ended at once: no wait for them
}

TEST_F(SupervisorTest, MultiGpuLineShowsTheWorkerEscaped) {
  // Set on the finished config, so the raw control characters reach the supervisor whatever
  // build_run_config makes of them.
  config.worker = "rig\n\x1b[2J";
  auto r = run(2, [&](std::size_t) { stop.sig = SIGTERM; });
  ASSERT_TRUE(r.ok()) << r.error().one_line();
  EXPECT_EQ(console.texts(Stream::Out),
            Args{"multi-GPU: 2 cards detected \u2014 launching one instance per card (workers rig\\n\\x1b[2J-g0 "
                 "\u2026 rig\\n\\x1b[2J-g1)."});
  EXPECT_EQ(spawner.started[0]->command.args[3], "rig\n\x1b[2J-g0");  // the child gets the name as given
}

TEST_F(SupervisorTest, RestartsExitedChildrenAfterThreeSeconds) {
  // Card 0's exit is seen after the first 2 s pass, and its 3 s pause holds up the loop. Card 1
  // dies during that pause and is found in the same pass, right after card 0's restart, which
  // gives a second 3 s pause without a 2 s one between. Hence sleeps of 2, 3, 3 and 2 s, with
  // restarts after two and three sleeps.
  auto r = run(2, [&](std::size_t n) {
    if (n == 0) spawner.nth(0, 0)->exit = ChildExit::exited(75);
    if (n == 1) spawner.nth(1, 0)->exit = ChildExit::killed(SIGKILL);  // while card 0 waits for its restart
    if (n == 3) stop.sig = SIGTERM;
  });
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(console.texts(Stream::Err), (Args{"GPU 0 instance exited (exit status: 75); restarting in 3s.",
                                              "GPU 1 instance exited (signal: 9 (SIGKILL)); restarting in 3s."}));
  EXPECT_EQ(sleeps(), (std::vector<Clock::Duration>{2s, 3s, 3s, 2s}));
  EXPECT_EQ(spawner.cards_started(), (std::vector<unsigned>{0, 1, 0, 1}));
  EXPECT_EQ(spawner.nth(0, 1)->started_after_sleeps, 2u);  // after the pass pause and its 3 s pause
  EXPECT_EQ(spawner.nth(1, 1)->started_after_sleeps, 3u);
  EXPECT_EQ(spawner.nth(0, 1)->command.args, spawner.nth(0, 0)->command.args);
  EXPECT_TRUE(spawner.nth(0, 0)->signals.empty());  // ended and replaced: never signalled
  EXPECT_EQ(spawner.nth(0, 1)->signals.size(), 1u);
}

TEST_F(SupervisorTest, FailedRestartIsSilentAndRetriedNextPass) {
  // The spawner counts attempts from 0: 0 and 1 are the first launches, 2 the restart that fails,
  // 3 the one that works.
  spawner.failing = {2};  // the first restart
  auto r = run(2, [&](std::size_t n) {
    if (n == 0) spawner.nth(0, 0)->exit = ChildExit::exited(1);
    if (n == 4) stop.sig = SIGTERM;
  });
  ASSERT_TRUE(r.ok());
  const std::string exited = "GPU 0 instance exited (exit status: 1); restarting in 3s.";
  // The line appears twice because the ended child is still in place on the next pass and is found
  // again. Both lines say 3 s: a start that failed does not lengthen the pause as a quickly
  // failing instance does.
  EXPECT_EQ(console.texts(Stream::Err), (Args{exited, exited}));
  EXPECT_EQ(sleeps(), (std::vector<Clock::Duration>{2s, 3s, 2s, 3s, 2s}));
  EXPECT_EQ(spawner.attempts, 4u);
  ASSERT_NE(spawner.nth(0, 1), nullptr);
  EXPECT_EQ(spawner.nth(0, 1)->started_after_sleeps, 4u);
}

// Card 0's instances run for the times in `runs`, one per start, then exit with status 1; later
// ones and card 1's run until the stop, which comes once card 0 has had `starts` starts.
class SupervisorBackoffTest : public SupervisorTest {
 protected:
  void run_card0(const std::vector<Clock::Duration>& runs, std::size_t starts, unsigned cards = 1,
                 std::function<void()> also = nullptr) {
    // Adds one time per start, so started_at runs parallel to spawner.started, which start_of
    // depends on to find a time by index.
    spawner.on_start = [this](FakeChildState&) { started_at.push_back(clock.now() - origin); };
    auto r = run(cards, [&](std::size_t) {
      for (std::size_t n = 0; n < runs.size(); ++n) {
        auto child = spawner.nth(0, n);
        // An exit can only be set after a sleep, so an instance ends at the first wake at or past
        // its planned time: a run of 0 s ends at the 2 s pass. Instances that have already ended
        // are left as they are.
        if (child && !child->exit && clock.now() - origin - start_of(0, n) >= runs[n])
          child->exit = ChildExit::exited(1);
      }
      if (also) also();
      // Waits for the start itself and not for an exit, so the last start is recorded before the
      // stop, and the last exit line belongs to the instance before it.
      if (spawner.nth(0, starts - 1)) stop.sig = SIGTERM;
    });
    ASSERT_TRUE(r.ok());
  }
  // Gives the time of a card's start number n, counted from 0 among that card's own starts. A
  // start that did not happen gives the largest duration, later than any real time it is compared
  // with.
  Clock::Duration start_of(unsigned card, std::size_t n) const {
    std::size_t seen = 0;
    for (std::size_t k = 0; k < spawner.started.size(); ++k)
      if (spawner.started[k]->card == card && seen++ == n) return started_at[k];
    return Clock::Duration::max();
  }
  std::vector<Clock::Duration> card0_starts() const {
    std::vector<Clock::Duration> starts;
    for (std::size_t k = 0; spawner.nth(0, k); ++k) starts.push_back(start_of(0, k));
    return starts;
  }
  const Clock::Instant origin = clock.now();
  std::vector<Clock::Duration> started_at;  // of every child, from the supervisor's start
  const std::string exited = "GPU 0 instance exited (exit status: 1); restarting in 3s.";
  // The line for a pause longer than the first 3 s; a pause of 3 s uses the text in `exited`
  // instead.
  static std::string failing(int seconds) {
    return "GPU 0 instance keeps failing (exit status: 1); next start in " + std::to_string(seconds) + "s";
  }
};

TEST_F(SupervisorBackoffTest, ACrashingCardWaitsLongerEachTimeUpToFiveMinutes) {
  run_card0(std::vector<Clock::Duration>(10, 0s), 10);
  // The pause doubles from 3 s and is capped: 192 s would become 384 s, so it stays at 300 s. Ten
  // starts give nine lines, as the tenth instance is the one running at the stop. Worked through:
  // the second instance starts at 5 s, its exit is seen at 7 s, and 6 s later, at 13 s, the third
  // starts. The longer pauses are even numbers of seconds, so they end exactly on a 2 s pass.
  EXPECT_EQ(console.texts(Stream::Err), (Args{exited, failing(6), failing(12), failing(24), failing(48), failing(96),
                                              failing(192), failing(300), failing(300)}));
  // Each exit is seen on the pass 2 s later; the next start comes its pause after that, a back-off
  // waited out over the passes.
  const std::vector<Clock::Duration> expected{0s, 5s, 13s, 27s, 53s, 103s, 201s, 395s, 697s, 999s};
  EXPECT_EQ(card0_starts(), expected);
}

TEST_F(SupervisorBackoffTest, TenMinutesOfRunningResetTheBackoffAndHalfAMinuteKeepsIt) {
  // Quick, quick, a 40 s run (restarted after 3 s, the back-off kept), quick, a 10-minute run
  // (the back-off starts afresh), quick.
  run_card0({0s, 0s, 40s, 0s, 10min, 0s, 0s}, 8);
  // The 40 s run gets the short pause, but the quick failure after it continues with 12 s, as if
  // the long run had not been there. After the 10-minute run the next quick failure is back at 3 s
  // and the one after that at 6 s.
  EXPECT_EQ(console.texts(Stream::Err), (Args{exited, failing(6), exited, failing(12), exited, exited, failing(6)}));
}

TEST_F(SupervisorBackoffTest, OtherCardsAreWatchedWhileOneBacksOff) {
  bool card1_ended = false;
  run_card0(std::vector<Clock::Duration>(4, 0s), 5, 2, [&] {
    // Card 1 ends at 30 s, while card 0 waits out its 24 s back-off (from 27 s on).
    if (!card1_ended && clock.now() - origin >= 30s) {
      spawner.nth(1, 0)->exit = ChildExit::exited(0);
      card1_ended = true;
    }
  });
  const Args err = console.texts(Stream::Err);
  EXPECT_NE(std::find(err.begin(), err.end(), "GPU 1 instance exited (exit status: 0); restarting in 3s."), err.end());
  ASSERT_NE(spawner.nth(1, 1), nullptr);
  EXPECT_LT(start_of(1, 1), start_of(0, 4));  // not held up by card 0's back-off
  EXPECT_LE(start_of(1, 1), 30s + 2s + 3s);
}

TEST_F(SupervisorTest, ChildWhoseStateCannotBeReadIsSkipped) {
  // Card 0's state fails to read on each look. The mining supervisor neither reports nor restarts
  // such a child, as it can't tell that it has ended, and goes on watching card 1. The self-test
  // treats the same condition as a failure.
  spawner.on_start = [](FakeChildState& s) { s.check_fails = s.card == 0; };
  auto r = run(2, [&](std::size_t n) {
    if (n == 0) spawner.nth(1, 0)->exit = ChildExit::exited(0);
    if (n == 2) stop.sig = SIGTERM;
  });
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(console.texts(Stream::Err), Args{"GPU 1 instance exited (exit status: 0); restarting in 3s."});
  EXPECT_EQ(spawner.cards_started(), (std::vector<unsigned>{0, 1, 1}));
}

TEST_F(SupervisorTest, FailedFirstLaunchStopsTheStartedChildren) {
  // The third launch fails, so cards 0 and 1 are running and card 3 is not tried. A first launch
  // that fails ends the whole run with an error, unlike a failed restart, which is retried.
  spawner.failing = {2};
  auto r = run(4, nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "spawn per-GPU child");
  EXPECT_EQ(r.error().causes(), Args{"Resource temporarily unavailable"});
  // The headline is printed before the launches, so it is there even though the run failed.
  EXPECT_EQ(console.texts(Stream::Out).size(), 1u);
  EXPECT_EQ(spawner.attempts, 3u);
  for (const auto& s : spawner.started) EXPECT_EQ(s->signals.size(), 1u);
  EXPECT_TRUE(sleeps().empty());
}

TEST_F(SupervisorTest, ProgramNotFound) {
  auto r = run(2, nullptr, [] { return Result<std::string>(Error("No such file or directory")); });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "resolve current exe");
  EXPECT_EQ(r.error().causes(), Args{"No such file or directory"});
  // The program is looked up before anything is announced or started, so a failure here leaves no
  // output and no children to clean up.
  EXPECT_TRUE(console.lines.empty());
  EXPECT_EQ(spawner.attempts, 0u);
}

TEST_F(SupervisorTest, StopDuringRestartPauseStartsNothingMore) {
  auto r = run(2, [&](std::size_t n) {
    if (n == 0) spawner.nth(0, 0)->exit = ChildExit::exited(0);
    // Sleep 1 is card 0's restart pause. The stop has to be looked at again after that pause, or a
    // new child would be started just to be stopped. Card 0's old child has ended and gets no
    // signal, and card 1 receives the very signal that came in.
    if (n == 1) stop.sig = SIGINT;
  });
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, SIGINT);
  EXPECT_EQ(spawner.attempts, 2u);
  EXPECT_TRUE(spawner.nth(0, 0)->signals.empty());
  ASSERT_EQ(spawner.nth(1, 0)->signals.size(), 1u);
  EXPECT_EQ(spawner.nth(1, 0)->signals[0].first, SIGINT);
}

TEST_F(SupervisorTest, StopDuringFirstLaunch) {
  // Raised while card 1 is being started: the launch loop checks for a stop between starts, so
  // cards 2 and 3 are not launched. The two that are running get the signal, and the result is a
  // normal stop, not an error.
  spawner.on_start = [&](FakeChildState& s) {
    if (s.card == 1) stop.sig = SIGTERM;
  };
  auto r = run(4, nullptr);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(spawner.attempts, 2u);
  for (const auto& s : spawner.started) EXPECT_EQ(s->signals.size(), 1u);
}

TEST_F(SupervisorTest, ChildrenThatOutlastTheGraceAreKilled) {
  spawner.on_start = [](FakeChildState& s) { s.ignores_stop = s.card == 1; };
  auto r = run(2, [&](std::size_t n) {
    if (n == 0) stop.sig = SIGTERM;
  });
  ASSERT_TRUE(r.ok());
  const auto& patient = spawner.nth(0, 0)->signals;
  const auto& stubborn = spawner.nth(1, 0)->signals;
  ASSERT_EQ(patient.size(), 1u);
  ASSERT_EQ(stubborn.size(), 2u);
  EXPECT_EQ(stubborn[0].first, SIGTERM);
  EXPECT_EQ(stubborn[1].first, SIGKILL);
  // The grace is 5 s from the first signal. A child that ends in time, like card 0's, gets no
  // SIGKILL.
  EXPECT_EQ(stubborn[1].second - stubborn[0].second, 5s);
  EXPECT_EQ(spawner.nth(1, 0)->exit, ChildExit::killed(SIGKILL));
}

TEST(GpuChildCommandTest, SelfTestIsPassedOn) {
  CommandLine line;
  line.self_test = true;
  line.tpb = 256;
  const RunConfig config = pool_config(line);  // a locked build: no pool needed for a self-test
  // The mode decides the last arguments: --self-test stands where a pool or node would, while the
  // tuning options before it are passed on as usual.
  EXPECT_EQ(gpu_child_command(kProgram, 1, config).args,
            (Args{"--gpu-index", "1", "--worker", "gpu-worker-g1", "--wave", "16384", "--tpb", "256", "--temp-max", "0",
                  "--poll-secs", "2", "--self-test"}));
}

class SelfTestSupervisorTest : public SupervisorTest {
 protected:
  Result<SupervisedSelfTest> run_self_test(unsigned cards, std::function<void(std::size_t)> script) {
    config.self_test = true;
    // A self-test run ends by itself once the last card is done, so the limit of 1000 sleeps here
    // catches a run that fails to notice this.
    clock.after_sleep = [this, script](std::size_t n) {
      if (script) script(n);
      if (n >= 1000 && !stop.sig) stop.sig = SIGUSR1;
    };
    return run_self_test_supervisor(config, cards,
                                    {console, clock, spawner, stop, [] { return Result<std::string>(kProgram); }});
  }
  // Fits runs of three cards only, as the count is part of the text.
  const std::string headline = "multi-GPU: 3 cards detected \u2014 self-testing each card in its own instance.";
};

TEST_F(SelfTestSupervisorTest, PassesWhenEveryCardPassesAndRestartsNone) {
  // The cards finish out of order, 1, 0, 2, with a pass in between where none does, so the verdict
  // can't rest on the order of the cards.
  auto r = run_self_test(3, [&](std::size_t n) {
    if (n == 0) spawner.nth(1, 0)->exit = ChildExit::exited(0);
    if (n == 2) spawner.nth(0, 0)->exit = ChildExit::exited(0);
    if (n == 3) spawner.nth(2, 0)->exit = ChildExit::exited(0);
  });
  ASSERT_TRUE(r.ok()) << r.error().one_line();
  EXPECT_EQ(r->signal, 0);
  EXPECT_TRUE(r->passed);
  EXPECT_EQ(console.texts(Stream::Out), (Args{headline, "self-test passed on all 3 cards"}));
  EXPECT_TRUE(console.texts(Stream::Err).empty());
  EXPECT_EQ(spawner.cards_started(), (std::vector<unsigned>{0, 1, 2}));
  for (const auto& s : spawner.started) {
    EXPECT_EQ(s->command.args.back(), "--self-test");
    EXPECT_TRUE(s->signals.empty());
  }
  EXPECT_EQ(sleeps().size(), 4u);  // waited until the last card had ended, not longer
}

TEST_F(SelfTestSupervisorTest, AnyCardThatDoesNotPassFailsTheRun) {
  spawner.on_start = [](FakeChildState& s) {
    if (s.card == 2) s.check_fails = true;
  };
  auto r = run_self_test(4, [&](std::size_t n) {
    if (n == 0) spawner.nth(1, 0)->exit = ChildExit::exited(1);
    if (n == 1) spawner.nth(0, 0)->exit = ChildExit::exited(0);
    if (n == 2) spawner.nth(3, 0)->exit = ChildExit::killed(SIGSEGV, true);
  });
  ASSERT_TRUE(r.ok()) << r.error().one_line();
  EXPECT_EQ(r->signal, 0);
  EXPECT_FALSE(r->passed);
  // Failures are reported as they are found, not by card number: card 2's unreadable state is
  // noticed before card 1 exits at the first sleep. An unreadable card counts as finished and
  // failed, so the run does not wait for it. With card 0 the only one to pass, the verdict is 3 of
  // 4.
  EXPECT_EQ(console.texts(Stream::Err), (Args{"GPU 2 self-test failed (state unreadable: No child processes).",
                                              "GPU 1 self-test failed (exit status: 1).",
                                              "GPU 3 self-test failed (signal: 11 (SIGSEGV) (core dumped))."}));
  EXPECT_EQ(console.texts(Stream::Out).back(), "self-test FAILED on 3 of 4 cards");
  EXPECT_EQ(spawner.cards_started(), (std::vector<unsigned>{0, 1, 2, 3}));
}

TEST_F(SelfTestSupervisorTest, StopIsPassedOnToTheCardsStillTesting) {
  auto r = run_self_test(3, [&](std::size_t n) {
    // Card 0 has passed by the time of the stop, so it is not signalled. The other two have no
    // result yet, which is why `passed` is false although no card failed.
    if (n == 0) spawner.nth(0, 0)->exit = ChildExit::exited(0);
    if (n == 1) stop.sig = SIGINT;
  });
  ASSERT_TRUE(r.ok()) << r.error().one_line();
  EXPECT_EQ(r->signal, SIGINT);
  EXPECT_FALSE(r->passed);
  EXPECT_TRUE(spawner.nth(0, 0)->signals.empty());
  for (unsigned card : {1u, 2u}) {
    ASSERT_EQ(spawner.nth(card, 0)->signals.size(), 1u);
    EXPECT_EQ(spawner.nth(card, 0)->signals[0].first, SIGINT);
  }
  EXPECT_EQ(console.texts(Stream::Out), Args{headline});  // no verdict for a run cut short
}

TEST_F(SelfTestSupervisorTest, FailedLaunchStopsTheStartedChildren) {
  // The second launch fails, leaving card 0's child as the only one to stop; the error is the same
  // as in the mining run.
  spawner.failing = {1};
  auto r = run_self_test(3, nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "spawn per-GPU child");
  ASSERT_EQ(spawner.started.size(), 1u);
  EXPECT_EQ(spawner.started[0]->signals.size(), 1u);
}

TEST(GpuChildCommandTest, AutoWaveAndBenchArePassedOn) {
  CommandLine line;
  // Automatic sizing is passed on as the word "auto" in place of a number, so each child settles
  // the wave for its own card.
  line.wave_auto = true;
  line.bench_secs = 5;
  const RunConfig config = pool_config(line);
  EXPECT_EQ(gpu_child_command(kProgram, 0, config).args,
            (Args{"--gpu-index", "0", "--worker", "gpu-worker-g0", "--wave", "auto", "--tpb", "128", "--temp-max", "0",
                  "--poll-secs", "2", "--bench", "5"}));
}

// The bench shares the self-test's run of one child per card; these check what is its own.
class BenchSupervisorTest : public SupervisorTest {
 protected:
  Result<SupervisedCheck> run_bench(unsigned cards, std::function<void(std::size_t)> script) {
    config.bench_secs = 5;
    clock.after_sleep = [this, script](std::size_t n) {
      if (script) script(n);
      if (n >= 1000 && !stop.sig) stop.sig = SIGUSR1;
    };
    return run_bench_supervisor(config, cards,
                                {console, clock, spawner, stop, [] { return Result<std::string>(kProgram); }});
  }
  // Three cards whose children end one after another, the second with `second_card`.
  void expect_run(ChildExit second_card, bool passed, const Args& out, const Args& err) {
    auto r = run_bench(3, [&](std::size_t n) {
      if (n == 0) spawner.nth(0, 0)->exit = ChildExit::exited(0);
      if (n == 1) spawner.nth(1, 0)->exit = second_card;
      if (n == 2) spawner.nth(2, 0)->exit = ChildExit::exited(0);
    });
    ASSERT_TRUE(r.ok()) << r.error().one_line();
    EXPECT_EQ(r->signal, 0);
    EXPECT_EQ(r->passed, passed);
    EXPECT_EQ(console.texts(Stream::Out), out);
    EXPECT_EQ(console.texts(Stream::Err), err);
    ASSERT_EQ(spawner.started.size(), 3u);  // one child per card, none restarted
    for (const auto& child : spawner.started)
      EXPECT_EQ(Args(child->command.args.end() - 2, child->command.args.end()), (Args{"--bench", "5"}));
  }
  const std::string headline = "multi-GPU: 3 cards detected \u2014 benching each card in its own instance.";
};

TEST_F(BenchSupervisorTest, SucceedsWhenEveryCardsBenchSucceeded) {
  expect_run(ChildExit::exited(0), true, {headline, "bench succeeded on all 3 cards"}, {});
}

// One failing card turns the verdict, but the other two are still waited for, and the failed one
// is reported without being started again.
TEST_F(BenchSupervisorTest, FailsWhenACardsBenchFailed) {
  expect_run(ChildExit::exited(1), false, {headline, "bench FAILED on 1 of 3 cards"},
             {"GPU 1 bench failed (exit status: 1)."});
}

}  // namespace
}  // namespace miner::test
