#include "util/process.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "util/process_tree.h"

namespace miner::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(SystemCommandRunnerTest, CapturesBothStreamsAndStatus) {
  SystemCommandRunner runner;
  auto r = runner.run("sh", {"-c", "echo out; echo err >&2; exit 3"});
  ASSERT_TRUE(r.ok()) << r.error().one_line();
  EXPECT_TRUE(r->exited);
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_EQ(r->out, "out\n");
  EXPECT_EQ(r->err, "err\n");
}

TEST(SystemCommandRunnerTest, SignalIsNotANormalExit) {
  SystemCommandRunner runner;
  auto r = runner.run("sh", {"-c", "kill -9 $$"});
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->exited);
}

TEST(SystemCommandRunnerTest, MissingProgramFailsToStart) {
  SystemCommandRunner runner;
  auto r = runner.run("no-such-program-for-the-miner-test", {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "run no-such-program-for-the-miner-test");
}

TEST(SystemCommandRunnerTest, LargeOutputOnBothStreamsDoesNotDeadlock) {
  SystemCommandRunner runner({5s, 1024 * 1024});  // both streams past a pipe's buffer, within the cap
  auto r = runner.run("sh", {"-c", "head -c 200000 /dev/zero; head -c 200000 /dev/zero >&2"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->out.size(), 200000u);
  EXPECT_EQ(r->err.size(), 200000u);
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Gone, or a zombie left for a reaper that does not reap: no longer running either way.
bool running(pid_t pid) {
  const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t paren = stat.rfind(')');
  if (paren == std::string::npos || paren + 2 >= stat.size()) return false;
  return stat[paren + 2] != 'Z' && stat[paren + 2] != 'X';
}

bool stops_running_within_10s(pid_t pid) {
  for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
    if (!running(pid)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

struct Overrun {
  const char* name;
  std::string script;  // $1 is a file for the pid of a grandchild, when the script starts one
  std::string cause;
  bool grandchild;
};

void PrintTo(const Overrun& o, std::ostream* os) { *os << o.name; }

const Overrun kOverruns[] = {
    {"NeverExits", "sleep 30", "ran longer than 300 ms", false},
    // The child has ended and printed its answer; what it left behind keeps the pipe open.
    {"GrandchildHoldsThePipe", "sleep 30 & echo $! >\"$1\"; echo 55", "ran longer than 300 ms", true},
    {"GrandchildOfANeverEndingChild", "sleep 30 & echo $! >\"$1\"; wait", "ran longer than 300 ms", true},
    {"ClosesItsStreamsButRuns", "exec >&- 2>&-; sleep 30", "ran longer than 300 ms", false},
    {"PrintsWithoutEnd", "head -c 300000000 /dev/zero", "printed more than 65536 bytes", false},
    {"OneByteOverTheCapOnTwoStreams", "head -c 32768 /dev/zero; head -c 32769 /dev/zero >&2",
     "printed more than 65536 bytes", false},
};

class SystemCommandRunnerOverrunTest : public testing::TestWithParam<Overrun> {};

// A run past a limit fails, also when its output so far looks like an answer, and takes what
// it started with it.
TEST_P(SystemCommandRunnerOverrunTest, FailsAndKillsItsProcessGroup) {
  const Overrun& o = GetParam();
  const fs::path pid_file = fs::path(testing::TempDir()) / ("runner-grandchild-" + std::to_string(getpid()));
  fs::remove(pid_file);
  SystemCommandRunner runner({300ms, 64 * 1024});
  const auto started = std::chrono::steady_clock::now();
  auto r = runner.run("sh", {"-c", o.script, "sh", pid_file.string()});
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s) << "the 30 s child was waited for";
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "run sh");
  EXPECT_EQ(r.error().causes(), std::vector<std::string>{o.cause});
  EXPECT_EQ(r.timed_out(), o.cause.starts_with("ran longer"));
  if (o.grandchild) {
    const std::string pid = read_text(pid_file);
    ASSERT_FALSE(pid.empty());
    EXPECT_TRUE(stops_running_within_10s(std::stoi(pid)));
    fs::remove(pid_file);
  }
}

INSTANTIATE_TEST_SUITE_P(Limits, SystemCommandRunnerOverrunTest, testing::ValuesIn(kOverruns),
                         [](const testing::TestParamInfo<Overrun>& info) { return std::string(info.param.name); });

// The processes whose command line holds `marker` as one of its arguments.
std::vector<pid_t> processes_with_argument(const std::string& marker) {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string args = read_text(entry.path() / "cmdline");
    for (std::size_t at = 0; at < args.size();) {
      const std::size_t end = std::min(args.find('\0', at), args.size());
      if (args.compare(at, end - at, marker) == 0) found.push_back(std::stoi(name));
      at = end + 1;
    }
  }
  return found;
}

bool none_left_within_5s(const std::string& marker) {
  for (auto deadline = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < deadline;) {
    if (processes_with_argument(marker).empty()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

struct Escape {
  const char* name;
  std::string script;  // $1 is the sleep that marks the tree's processes
  std::string cause;   // empty: the run ends normally
};

void PrintTo(const Escape& e, std::ostream* os) { *os << e.name; }

// A tool whose child leaves the process group with setsid(1), so that the group kill misses it.
const Escape kEscapes[] = {
    {"ChildLeftTheGroupAndTheToolWaits", "setsid sleep \"$1\" & wait", "ran longer than 300 ms"},
    {"TwoLevelsDown", "setsid sh -c 'sleep \"$1\" & wait' sh \"$1\" & wait", "ran longer than 300 ms"},
    // Handed to another parent when the tool ended; found by the output it holds.
    {"ToolEndedAndTheChildHoldsItsOutput", "setsid sleep \"$1\" & echo 55", "ran longer than 300 ms"},
    // Floods once the child has had the time to leave.
    {"ToolFloods", "setsid sleep \"$1\" & sleep 0.2; head -c 300000000 /dev/zero", "printed more than 65536 bytes"},
    // The tool ends by itself, its child still running, with its output closed.
    {"ToolEndsAndTheChildKeptToItsGroup", "sleep \"$1\" >/dev/null 2>&1 & echo 55", ""},
};

class SystemCommandRunnerEscapeTest : public testing::TestWithParam<Escape> {};

TEST_P(SystemCommandRunnerEscapeTest, NoProcessOfTheToolIsLeftWhenTheRunReturns) {
  const Escape& e = GetParam();
  static int runs = 0;  // one marker a case: a sleep of about 29 s
  const std::string marker = "29." + std::to_string(getpid()) + std::to_string(++runs);
  SystemCommandRunner runner({300ms, 64 * 1024});
  auto r = runner.run("sh", {"-c", e.script, "sh", marker});
  if (e.cause.empty()) {
    ASSERT_TRUE(r.ok()) << r.error().one_line();
    EXPECT_EQ(r->out, "55\n");
  } else {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().causes(), std::vector<std::string>{e.cause});
    EXPECT_EQ(r.timed_out(), e.cause.starts_with("ran longer"));
  }
  EXPECT_TRUE(none_left_within_5s(marker));
  for (const pid_t pid : processes_with_argument(marker)) kill(pid, SIGKILL);  // none, unless the test failed
}

INSTANTIATE_TEST_SUITE_P(Setsid, SystemCommandRunnerEscapeTest, testing::ValuesIn(kEscapes),
                         [](const testing::TestParamInfo<Escape>& info) { return std::string(info.param.name); });

TEST(ProcessTreeTest, ParentFromStat) {
  struct Case {
    std::string stat;
    std::optional<pid_t> parent;
  };
  const Case cases[] = {
      {"123 (sh) S 45 123 123 0 -1 4194560", 45},
      {"123 (a) b) S 45 1 1", 45},  // a command name with ") " in it
      {"123 (sleep) Z 1 1 1", 1},
      {"123 (x) S 45", 45},
      {"123 sh S 45 1", std::nullopt},
      {"123 (sh) S", std::nullopt},
      {"123 (sh) S x 1", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parent_in_stat(c.stat), c.parent) << c.stat;
}

TEST(SystemCommandRunnerTest, RunsThatEndByThemselvesAreNotTimeOuts) {
  SystemCommandRunner runner({5s, 64});
  auto r = runner.run("sh", {"-c", "exit 4"});
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r.timed_out());
  r = runner.run("head", {"-c", "1000", "/dev/zero"});
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.timed_out());
  r = runner.run("no-such-program-for-the-miner-test", {});
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.timed_out());
}

std::size_t peak_resident_kib() {
  std::istringstream status(read_text("/proc/self/status"));
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::stoul(line.substr(6));
  return 0;
}

TEST(SystemCommandRunnerTest, EndlessOutputCostsNoMoreMemoryThanTheCap) {
  const std::size_t before = peak_resident_kib();
  ASSERT_GT(before, 0u);
  SystemCommandRunner runner({60s, 64 * 1024});
  auto r = runner.run("head", {"-c", "300000000", "/dev/zero"});
  ASSERT_FALSE(r.ok());
  EXPECT_LT(peak_resident_kib() - before, 16u * 1024) << "peak resident KiB grew from " << before;
}

TEST(SystemCommandRunnerTest, OutputUpToTheCapIsWhole) {
  SystemCommandRunner runner({5s, 64 * 1024});
  auto r = runner.run("sh", {"-c", "head -c 32768 /dev/zero; head -c 32768 /dev/zero >&2"});
  ASSERT_TRUE(r.ok()) << r.error().one_line();
  EXPECT_EQ(r->out.size() + r->err.size(), 64u * 1024);
}

TEST(SystemCommandRunnerTest, ChildInheritsNoDescriptorButTheStandardThree) {
  const int inheritable = socket(AF_INET, SOCK_STREAM, 0);  // as a library may open one: no close-on-exec
  ASSERT_GE(inheritable, 3);
  SystemCommandRunner runner;
  auto r = runner.run("sh", {"-c", "[ -e /proc/self/fd/" + std::to_string(inheritable) +
                                       " ] && echo inherited; [ -e /proc/self/fd/2 ] && echo standard"});
  close(inheritable);
  ASSERT_TRUE(r.ok()) << r.error().one_line();
  EXPECT_EQ(r->out, "standard\n");
}

}  // namespace
}  // namespace miner::test
