// The multi-GPU supervisor end to end: the built miner with a fake nvidia-smi, and the
// supervisor harness whose children are probes that record how they were started.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "support/run_binary.h"
#include "tests/e2e/miner_fixture.h"

namespace miner::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Args = std::vector<std::string>;

const std::string kMiner = MINER_EXE;
const std::string kHarness = SUPERVISOR_HARNESS_EXE;
const std::string kProbe = CHILD_PROBE_EXE;
// The port is fixed because the banners are compared as whole lines and repeat this URL. Tests
// that need a pool that answers open their TestPool on the same 8090 and assert that they got it.
const std::string kPool = "http://127.0.0.1:8090";
const std::string kAddr = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// The fixtures' directory comes first so that its nvidia-smi is found before an installed one,
// while the rest of PATH stays usable.
std::string fake_smi_path() { return std::string(MINER_FIXTURES_DIR) + "/bin:" + std::getenv("PATH"); }

// The workers are numbered from zero, so the last one is cards - 1: 4 cards of "rig1" give
// "rig1-g0 … rig1-g3". `cards` must be at least 1, since the unsigned subtraction would wrap at 0.
std::string multi_gpu_line(unsigned cards, const std::string& worker) {
  return "multi-GPU: " + std::to_string(cards) + " cards detected \u2014 launching one instance per card (workers " +
         worker + "-g0 \u2026 " + worker + "-g" + std::to_string(cards - 1) + ").";
}

// Only the worker and the temperature limit vary here. Wave, tpb and iters are the values printed
// when no option changes them, so a run given --wave or --tpb needs an expected line of its own.
std::string banner(const std::string& worker, const std::string& temp_max = "0") {
  return "corvane-gpu-miner worker=" + worker + " POOL url=" + kPool + " address=" + kAddr +
         " wave=16384 tpb=128 temp_max=" + temp_max + "C iters=1000000";
}

// Counts exact matches of the whole line, so a banner behind a prefix or a card tag does not count
// as the bare banner.
std::size_t count_lines(const std::string& text, const std::string& line) {
  std::size_t n = 0;
  for (const std::string& l : test::lines_of(text)) n += l == line;
  return n;
}

// A file that is missing or cannot be opened reads as empty text. running() relies on this: the
// stat file of a process that has gone yields no ')' and so counts as not running.
std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Owns a fresh directory for one test and deletes it with its contents at the end of the scope.
// Declare it before the run that writes into it, and read the logs or records while it is still
// alive.
struct TempDir {
  TempDir() {
    // mkdtemp overwrites the six X characters in place, so it needs a writable string of its own.
    std::string pattern = (fs::temp_directory_path() / "supervisor-e2e-XXXXXX").string();
    path = mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path); }
  fs::path path;
};

// Running means present in /proc and not a zombie left for a reaper that does not reap.
bool running(pid_t pid) {
  const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  // The line looks like "123 (name) S 1 ...", and the name may itself hold spaces or parentheses.
  // The last ')' is therefore the only sure end of it, and the state letter stands two characters
  // further on.
  const std::size_t paren = stat.rfind(')');
  if (paren == std::string::npos || paren + 2 >= stat.size()) return false;
  const char state = stat[paren + 2];
  return state != 'Z' && state != 'X';
}

// Waits up to 10 s for every one of `pids` to stop running; returns those still running.
std::vector<pid_t> still_running_after_wait(const std::vector<pid_t>& pids) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // Works on a copy that shrinks as processes end, so an empty result means all of them stopped.
  // An empty input returns at once, and the sleep is skipped as soon as nothing is left.
  std::vector<pid_t> left = pids;
  while (!left.empty() && std::chrono::steady_clock::now() < deadline) {
    std::erase_if(left, [](pid_t p) { return !running(p); });
    if (!left.empty()) std::this_thread::sleep_for(20ms);
  }
  return left;
}

// Running processes of the built miner that carry `arg` on their command line.
std::vector<pid_t> miners_with_arg(const std::string& arg) {
  std::vector<pid_t> pids;
  // The exe links in /proc hold resolved paths, so the miner's own path must be made canonical
  // too, or a symlink in the build directory would make every comparison fail.
  const fs::path exe = fs::canonical(kMiner);
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    // Only the all-digit entries of /proc are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    // A process can end during the scan, or its link may be unreadable. The error code turns that
    // into a skipped entry instead of an exception that would end the test.
    if (fs::read_symlink(entry.path() / "exe", ec) != exe || ec) continue;
    const std::string cmdline = read_text(entry.path() / "cmdline");
    std::size_t start = 0;
    // Each argument in cmdline ends with a NUL, so "a\0b\0" is cut at 0..1 and then at 2..3.
    // Comparing whole arguments keeps "rig1-g1" from matching "rig1-g10", and it finds a worker
    // name only where it is an argument of its own, not in the form --worker=name.
    for (std::size_t end; (end = cmdline.find('\0', start)) != std::string::npos; start = end + 1)
      if (cmdline.compare(start, end - start, arg) == 0 && running(std::stoi(name))) pids.push_back(std::stoi(name));
  }
  return pids;
}

// The caller's arguments follow the pool URL and the address that every run here needs.
// `stop_when` sees the output and error text so far and decides when the miner has shown enough;
// the 20 s limit bounds a run where that never happens.
test::RunResult run_miner(const Args& args, std::map<std::string, std::string> env,
                          std::function<bool(const std::string&, const std::string&)> stop_when) {
  test::RunOptions options;
  options.args = {"--pool-url", kPool, "--address", kAddr};
  options.args.insert(options.args.end(), args.begin(), args.end());
  options.env = std::move(env);
  // A PATH from the caller wins, which lets a test hide nvidia-smi altogether.
  if (!options.env.count("PATH")) options.env["PATH"] = fake_smi_path();
  options.timeout = 20s;
  options.stop_when = std::move(stop_when);
  return test::run_binary(kMiner, options);
}

// True once each of the lines has appeared at least once, in whatever order the children print
// them. The list is captured by value because the predicate outlives this call.
auto when_out_has(std::vector<std::string> lines) {
  return [lines](const std::string& out, const std::string&) {
    for (const std::string& l : lines)
      if (count_lines(out, l) == 0) return false;
    return true;
  };
}

TEST(SupervisorE2eTest, FourCardsOneChildEachAndNoneLeftAfterSigterm) {
  TempDir dir;
  const std::string log = (dir.path / "smi.log").string();
  Args banners;
  for (int i = 0; i < 4; ++i) banners.push_back(banner("rig1-g" + std::to_string(i)));
  const test::RunResult r =
      run_miner({"--worker", "rig1"}, {{"FAKE_SMI_GPUS", "4"}, {"FAKE_SMI_LOG", log}}, when_out_has(banners));
  ASSERT_FALSE(r.timed_out) << r.out << r.err;
  EXPECT_TRUE(r.stopped);
  EXPECT_EQ(r.exit_status, 128 + SIGTERM);
  // Guards the [0] below, which would read past the end of an empty list.
  ASSERT_FALSE(r.out.empty());
  EXPECT_EQ(test::lines_of(r.out)[0], multi_gpu_line(4, "rig1"));  // the children's banners follow
  EXPECT_EQ(read_text(log), "-L\n");                               // counted once by the supervisor, never by a child
  EXPECT_EQ(r.err.find("Error"), std::string::npos) << r.err;
  // By now the supervisor has ended, so a miner still carrying a child's worker name would be an
  // orphan. The wait allows for children that are still on their way out.
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(still_running_after_wait(miners_with_arg("rig1-g" + std::to_string(i))), std::vector<pid_t>{});
}

TEST(SupervisorE2eTest, CountsOnlyGpuLinesAndNamesChildrenAfterTheDefaultWorker) {
  // Of the four listed lines two count as cards: "GPU 0" and the tab-indented "GPU 1". The MIG
  // device and "no GPU 1" mention a device or a GPU but do not begin with "GPU" after their
  // leading blanks. No --worker is given, so the default name gets the suffixes.
  const test::RunResult r =
      run_miner({}, {{"FAKE_SMI_LIST", "GPU 0: A\\n  MIG 1g.5gb Device 0: (UUID: MIG-0)\\nno GPU 1\\n\\tGPU 1: B\\n"}},
                when_out_has({banner("gpu-worker-g0"), banner("gpu-worker-g1")}));
  ASSERT_FALSE(r.timed_out) << r.out << r.err;
  EXPECT_EQ(test::lines_of(r.out)[0], multi_gpu_line(2, "gpu-worker"));
}

// The children read a separate argument that begins with '-' as an option, so such values reach
// them attached.
TEST(SupervisorE2eTest, ValuesThatBeginWithADashReachTheChildren) {
  // banner() cannot serve here because it fixes tpb=128, while this run passes -1. The worker
  // "-rig" becomes "-rig-g0" and "-rig-g1".
  auto child_banner = [](const std::string& card) {
    return "corvane-gpu-miner worker=-rig-g" + card + " POOL url=" + kPool + " address=" + kAddr +
           " wave=16384 tpb=-1 temp_max=0C iters=1000000";
  };
  const test::RunResult r = run_miner({"--worker=-rig", "--tpb=-1"}, {{"FAKE_SMI_GPUS", "2"}},
                                      when_out_has({child_banner("0"), child_banner("1")}));
  ASSERT_FALSE(r.timed_out) << r.out << r.err;
  EXPECT_EQ(test::lines_of(r.out)[0], multi_gpu_line(2, "-rig"));
  EXPECT_EQ(r.err.find("For more information"), std::string::npos) << r.err;  // no child's usage error
}

// With --line-prefix every line of the rig starts with it, each instance's with its card after
// it; with --summary-secs the supervisor adds the rig's total line.
TEST(SupervisorE2eTest, EveryLineOfARigStartsWithThePrefixAndNamesItsCard) {
  const test::RunResult r =
      run_miner({"--worker", "rig1", "--line-prefix", "rig: ", "--summary-secs", "1"}, {{"FAKE_SMI_GPUS", "2"}},
                [](const std::string& out, const std::string&) {
                  // Both tagged banners and a total line must be out before the run stops, so the
                  // checks below see lines of both instances and of the supervisor. The newline in
                  // the last search makes sure the total begins a line.
                  for (const std::string card : {"0", "1"})
                    if (count_lines(out, "rig: [gpu" + card + "] " + banner("rig1-g" + card)) == 0) return false;
                  return out.find("\nrig: rig summary: uptime=") != std::string::npos;
                });
  ASSERT_FALSE(r.timed_out) << r.out << r.err;
  // The first line belongs to the whole rig, so it has the prefix but no card tag.
  EXPECT_EQ(test::lines_of(r.out)[0], "rig: " + multi_gpu_line(2, "rig1"));
  for (const std::string& text : {r.out, r.err})
    for (const std::string& line : test::lines_of(text)) {
      EXPECT_TRUE(line.starts_with("rig: ")) << line;
      // The supervisor's own lines name cards as "GPU i"; an instance's carry its card's tag.
      if (!line.starts_with("rig: multi-GPU") && !line.starts_with("rig: GPU ") && !line.starts_with("rig: rig ") &&
          !line.starts_with("rig: final rig "))
        EXPECT_TRUE(line.starts_with("rig: [gpu0] ") || line.starts_with("rig: [gpu1] ")) << line;
    }
}

TEST(SupervisorE2eTest, ExitedChildIsReportedAndStartedAgain) {
  // Each child fetches work from the official host, meets a hot card before its first wave
  // and ends with the thermal cutoff's status.
  test::TestPool pool(test::filled_hash(0), test::filled_hash(0xff), 8090);
  ASSERT_EQ(pool.server().port(), 8090);
  // The reading of 80 is above the limit of 70, so card 0's child ends by itself with status 75.
  const std::string exited = "GPU 0 instance exited (exit status: 75); restarting in 3s.";
  const test::RunResult r =
      run_miner({"--worker", "rig-restart", "--temp-max", "70"}, {{"FAKE_SMI_GPUS", "2"}, {"FAKE_SMI_TEMP", "80"}},
                [&](const std::string& out, const std::string& err) {
                  // The message alone would only prove the exit. The second banner of the same
                  // worker proves the new start, which comes after the announced 3 s and so well
                  // inside the 20 s limit.
                  return count_lines(err, exited) > 0 && count_lines(out, banner("rig-restart-g0", "70")) >= 2;
                });
  ASSERT_FALSE(r.timed_out) << r.out << r.err;
  // The child's 75 does not become the supervisor's status; that still comes from the signal that
  // ended the run.
  EXPECT_EQ(r.exit_status, 128 + SIGTERM);
}

TEST(SupervisorE2eTest, ChildrenAskThePoolUnderTheirOwnWorkerNames) {
  test::TestPool pool(test::filled_hash(0), test::filled_hash(0), 8090);
  ASSERT_EQ(pool.server().port(), 8090);
  // The set folds repeated requests of one child into a single name. It serves both as the stop
  // condition and as the final check, where exact equality also catches a request under an
  // unexpected name, such as plain "rig1".
  const auto workers_seen = [&] {
    std::set<std::string> workers;
    for (const auto& request : pool.server().requests_to("/pool/work")) workers.insert(request.param("worker"));
    return workers;
  };
  const test::RunResult r =
      run_miner({"--worker", "rig1", "--wave", "1"}, {{"FAKE_SMI_GPUS", "4"}},
                [&](const std::string&, const std::string&) { return workers_seen().size() >= 4; });
  ASSERT_FALSE(r.timed_out) << r.out << r.err;
  EXPECT_EQ(workers_seen(), (std::set<std::string>{"rig1-g0", "rig1-g1", "rig1-g2", "rig1-g3"}));
}

TEST(SupervisorE2eTest, PinnedGpuIndexNeverRunsNvidiaSmi) {
  TempDir dir;
  const std::string log = (dir.path / "smi.log").string();
  // The fake tool would list four cards, so counting them would start a rig. The single banner
  // without a "-g" suffix, and a log that was never created, show that the tool was not even
  // asked.
  const test::RunResult r = run_miner({"--gpu-index", "1"}, {{"FAKE_SMI_GPUS", "4"}, {"FAKE_SMI_LOG", log}},
                                      when_out_has({banner("gpu-worker")}));
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(test::lines_of(r.out)[0], banner("gpu-worker"));
  EXPECT_FALSE(fs::exists(log));
}

// An installed tool that lists no card is worth one warning: a rig would mine on one card.
TEST(SupervisorE2eTest, AToolThatListsNoCardIsToldOnce) {
  // The tool's status 9 and its message must both turn up inside the warning, with the message's
  // line break dropped. The miner then carries on alone under the plain worker name.
  const test::RunResult r =
      run_miner({},
                {{"FAKE_SMI_LIST", "NVIDIA-SMI has failed because it couldn't communicate with the NVIDIA driver.\\n"},
                 {"FAKE_SMI_LIST_STATUS", "9"}},
                when_out_has({banner("gpu-worker")}));
  ASSERT_FALSE(r.timed_out) << r.out << r.err;
  EXPECT_EQ(test::lines_of(r.out)[0], banner("gpu-worker"));
  EXPECT_EQ(count_lines(r.err,
                        "warning: nvidia-smi -L listed no card (exit status 9: NVIDIA-SMI has failed because it "
                        "couldn't communicate with the NVIDIA driver.); mining on one card, the first; give "
                        "--gpu-index to choose it"),
            1u)
      << r.err;
}

TEST(SupervisorE2eTest, WithoutNvidiaSmiMinesAlone) {
  // An empty directory as the whole PATH leaves no nvidia-smi to find. Unlike a tool that runs and
  // lists nothing, a missing one must bring no warning.
  TempDir empty;
  const test::RunResult r = run_miner({}, {{"PATH", empty.path.string()}}, when_out_has({banner("gpu-worker")}));
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(test::lines_of(r.out)[0], banner("gpu-worker"));
  EXPECT_EQ(r.err.find("warning: nvidia-smi"), std::string::npos) << r.err;  // no tool, no card expected here
}

// What one probe child wrote about itself. The environment is a multimap so that a variable passed
// twice shows up as a count of 2 instead of being merged.
struct ProbeRecord {
  pid_t pid = 0;
  Args args;
  std::multimap<std::string, std::string> env;
  Args signals;
};

// Reads one file per probe and keys the records by the card in CUDA_VISIBLE_DEVICES, or "?"
// without one. Two probes on the same card would share a key, so the callers' check of the record
// count also catches a card given out twice.
std::map<std::string, ProbeRecord> probe_records(const fs::path& dir) {
  std::map<std::string, ProbeRecord> by_card;
  for (const auto& entry : fs::directory_iterator(dir)) {
    ProbeRecord record;
    for (const std::string& line : test::lines_of(read_text(entry.path()))) {
      // Only the first space separates the kind from its value, so blanks at the start of an
      // argument survive. Environment entries are cut at the first '=' in the same way: "env
      // A=B=C" gives A with the value "B=C".
      const std::size_t space = line.find(' ');
      if (space == std::string::npos) continue;  // the rest of a multi-line environment value
      const std::string kind = line.substr(0, space);
      const std::string rest = line.substr(space + 1);
      if (kind == "pid") record.pid = std::stoi(rest);
      if (kind == "arg") record.args.push_back(rest);
      if (kind == "env") record.env.emplace(rest.substr(0, rest.find('=')), rest.substr(rest.find('=') + 1));
      if (kind == "signal") record.signals.push_back(rest);
    }
    const auto card = record.env.find("CUDA_VISIBLE_DEVICES");
    by_card[card == record.env.end() ? "?" : card->second] = record;
  }
  return by_card;
}

// The harness takes the child program and the card count first, then the miner's options.
// PROBE_DIR is set after the caller's environment, so the probes write where the test will look.
test::RunResult run_harness(const fs::path& probe_dir, unsigned cards, const Args& args, int stop_signal,
                            std::map<std::string, std::string> env = {}, const std::string& program = kProbe) {
  test::RunOptions options;
  options.args = {program, std::to_string(cards)};
  options.args.insert(options.args.end(), args.begin(), args.end());
  options.env = std::move(env);
  options.env["PROBE_DIR"] = probe_dir.string();
  options.timeout = 20s;
  options.stop_signal = stop_signal;
  options.stop_when = [cards](const std::string& out, const std::string&) {
    std::size_t ready = 0;
    // The run is stopped only when as many ready lines as cards are out, so the stop signal does
    // not arrive while a probe is still starting.
    for (const std::string& l : test::lines_of(out)) ready += l.starts_with("probe card ") && l.ends_with(" ready");
    return ready == cards;
  };
  return test::run_binary(kHarness, options);
}

std::vector<pid_t> pids_of(const std::map<std::string, ProbeRecord>& records) {
  std::vector<pid_t> pids;
  for (const auto& [card, record] : records) pids.push_back(record.pid);
  return pids;
}

TEST(SupervisorHarnessTest, ChildrenSeeTheirCardAndTheForwardedOptions) {
  TempDir dir;
  // The blanks around the address must reach the children unchanged, as the expected arguments
  // below show.
  const std::string address = "  " + kAddr + "\t";
  const test::RunResult r =
      run_harness(dir.path, 4,
                  {"--pool-url", "https://127.0.0.1:1234/x", "--address", address, "--worker", "rig1", "--poll-secs",
                   "0", "--node", "http://node.test", "--wave", "77", "--tpb=-1", "--temp-max", "69"},
                  SIGTERM, {{"CUDA_VISIBLE_DEVICES", "7"}, {"CUDA_DEVICE_ORDER", "FASTEST_FIRST"}});
  ASSERT_FALSE(r.timed_out) << r.out << r.err;
  EXPECT_EQ(r.exit_status, 128 + SIGTERM);
  EXPECT_EQ(test::lines_of(r.out)[0], multi_gpu_line(4, "rig1"));
  EXPECT_EQ(r.err, "");

  const auto records = probe_records(dir.path);
  ASSERT_EQ(records.size(), 4u);
  for (unsigned i = 0; i < 4; ++i) {
    const std::string card = std::to_string(i);
    ASSERT_TRUE(records.count(card)) << card;
    const ProbeRecord& p = records.at(card);
    // The order is the supervisor's, not the one given above. --node is not forwarded in this pool
    // run, and the negative tpb stays attached to its option.
    EXPECT_EQ(p.args, (Args{"--gpu-index", card, "--worker", "rig1-g" + card, "--wave", "77", "--tpb=-1", "--temp-max",
                            "69", "--poll-secs", "0", "--pool-url", "https://127.0.0.1:1234/x", "--address", address}));
    EXPECT_EQ(p.env.count("CUDA_VISIBLE_DEVICES"), 1u);
    ASSERT_EQ(p.env.count("CUDA_DEVICE_ORDER"), 1u);
    EXPECT_EQ(p.env.find("CUDA_DEVICE_ORDER")->second, "PCI_BUS_ID");
    EXPECT_EQ(p.env.find("PROBE_DIR")->second, dir.path.string());  // the rest is inherited
    EXPECT_EQ(p.signals, Args{"15"});                               // passed on by the supervisor
  }
  EXPECT_EQ(still_running_after_wait(pids_of(records)), std::vector<pid_t>{});
}

TEST(SupervisorHarnessTest, SigintIsPassedOnAsSigint) {
  TempDir dir;
  const test::RunResult r = run_harness(dir.path, 2, {"--pool-url", kPool, "--address", kAddr}, SIGINT);
  ASSERT_FALSE(r.timed_out) << r.out << r.err;
  EXPECT_EQ(r.exit_status, 128 + SIGINT);
  const auto records = probe_records(dir.path);
  ASSERT_EQ(records.size(), 2u);
  // The probes must see 2 and nothing else, so a supervisor that turned every stop into SIGTERM
  // would fail here.
  for (const auto& [card, record] : records) EXPECT_EQ(record.signals, Args{"2"}) << card;
  EXPECT_EQ(still_running_after_wait(pids_of(records)), std::vector<pid_t>{});
}

TEST(SupervisorHarnessTest, ChildrenEndWithAKilledSupervisor) {
  TempDir dir;
  // SIGKILL cannot be caught, so the supervisor has no chance to pass anything on; the children
  // must still be told to end. The run is then reported through `signal`, not through an exit
  // status.
  const test::RunResult r = run_harness(dir.path, 2, {"--pool-url", kPool, "--address", kAddr}, SIGKILL);
  ASSERT_FALSE(r.timed_out) << r.out << r.err;
  EXPECT_EQ(r.signal, SIGKILL);
  const auto records = probe_records(dir.path);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(still_running_after_wait(pids_of(records)), std::vector<pid_t>{});
  // The records are read again because the probes may note their signal only after the supervisor
  // has died. The wait above must come first: once the probes have ended, their files are
  // complete.
  for (const auto& [card, record] : probe_records(dir.path)) EXPECT_EQ(record.signals, Args{"15"}) << card;
}

TEST(SupervisorHarnessTest, FailedFirstLaunchEndsWithStatus1) {
  TempDir dir;
  // The path lies in a directory that was just created empty, so the program cannot exist. A first
  // launch that fails ends the supervisor with an error, whereas a child that exits later is
  // started again; the rig's opening line is already out by then.
  const test::RunResult r = run_harness(dir.path, 2, {"--pool-url", kPool, "--address", kAddr}, SIGTERM, {},
                                        (dir.path / "no-such-miner").string());
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out, multi_gpu_line(2, "gpu-worker") + "\n");
  EXPECT_EQ(r.err, "Error: spawn per-GPU child\n\nCaused by:\n    No such file or directory\n");
}

}  // namespace
}  // namespace miner::test
