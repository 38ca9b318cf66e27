// The default (pool-locked) build mining against its official host, 127.0.0.1:8090.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "support/ptrace_probe.h"
#include "support/run_binary.h"
#include "tests/e2e/miner_fixture.h"

namespace miner::test {
namespace {

RunOptions mining_against_official_pool(const std::string& addr) {
  RunOptions o;
  o.args = {"--pool-url", "https://127.0.0.1/connect", "--address", addr, "--wave", "2"};
  o.env["PATH"] = std::string(MINER_FIXTURES_DIR) + "/bin:" + std::getenv("PATH");
  o.timeout = std::chrono::seconds(60);
  return o;
}

TEST(LockedMinerE2eTest, MinesAgainstOfficialPool) {
  TestPool pool(filled_hash(0), filled_hash(0xff), 8090);
  ASSERT_EQ(pool.server().port(), 8090) << "port 8090 is taken";
  const std::string addr(64, 'c');
  RunOptions o = mining_against_official_pool(addr);
  o.stop_when = [&](const std::string&, const std::string&) {
    return pool.server().requests_to("/pool/share").size() >= 1;
  };
  const RunResult r = run_binary(MINER_EXE, o);
  ASSERT_TRUE(r.stopped) << r.out << r.err;
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')),
            "corvane-gpu-miner worker=gpu-worker POOL url=http://127.0.0.1:8090 address=" + addr +
                " wave=2 tpb=128 temp_max=0C iters=1000000");
  EXPECT_TRUE(signature_verifies(addr, pool.server().requests_to("/pool/work")[0].param("sig")));
}

// The soft and hard "Max core file size" of /proc/<pid>/limits, as written there.
std::string core_limits_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Max core file size", 0) != 0) continue;
    std::istringstream fields(line.substr(std::string("Max core file size").size()));
    std::string soft, hard;
    fields >> soft >> hard;
    return soft + " " + hard;
  }
  return "no core line in /proc/" + std::to_string(pid) + "/limits";
}

// Whether a process that has not hardened itself, a child of this test, can be traced here by a
// thread without CAP_SYS_PTRACE: the probe's control.
Result<int> seize_errno_of_plain_child() {
  const pid_t child = fork();
  if (child < 0) return Error("fork failed");
  if (child == 0) {
    pause();
    _exit(0);
  }
  Result<int> seized = seize_errno_without_ptrace_capability(child);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  return seized;
}

// The locked build, while it mines, writes no core file and may not be traced by a process of its
// user without CAP_SYS_PTRACE. Both are read once the banner is out, which main prints after it
// has hardened the process.
TEST(LockedMinerE2eTest, WritesNoCoreFileAndCannotBeTraced) {
  const Result<int> control = seize_errno_of_plain_child();
  ASSERT_TRUE(control.ok()) << control.error().one_line();

  TestPool pool(filled_hash(0), filled_hash(0xff), 8090);
  ASSERT_EQ(pool.server().port(), 8090) << "port 8090 is taken";
  RunOptions o = mining_against_official_pool(std::string(64, 'c'));
  pid_t miner = 0;
  o.on_start = [&](pid_t pid) { miner = pid; };
  std::string core_limits;
  Result<int> seized = Error("never probed");
  o.stop_when = [&](const std::string& out, const std::string&) {
    if (out.find('\n') == std::string::npos) return false;
    core_limits = core_limits_of(miner);
    seized = seize_errno_without_ptrace_capability(miner);
    return true;
  };
  const RunResult r = run_binary(MINER_EXE, o);
  ASSERT_TRUE(r.stopped) << r.out << r.err;
  EXPECT_EQ(core_limits, "0 0");
  ASSERT_TRUE(seized.ok()) << seized.error().one_line();
  if (*control != 0)
    GTEST_SKIP() << "this host lets no thread without CAP_SYS_PTRACE trace even a plain child (errno " << *control
                 << "): the dumpable flag cannot be seen";
  EXPECT_EQ(*seized, EPERM) << "the locked miner could be traced: it is still dumpable";
}

}  // namespace
}  // namespace miner::test
