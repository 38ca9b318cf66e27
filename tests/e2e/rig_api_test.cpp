// A rig of two cards (a fake nvidia-smi) under the built supervisor (host stand-in, unlocked
// build, a watchdog of seconds): one stats endpoint for both cards, a killed instance counted as
// a restart, and a stopped instance killed and restarted by the supervisor's watchdog.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>

#include "support/free_port.h"
#include "support/raw_connection.h"
#include "support/run_binary.h"
#include "tests/e2e/miner_fixture.h"

namespace miner::test {
namespace {

using namespace std::chrono;

const std::string kAddr = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// The body of GET /summary, or nothing while the endpoint does not answer.
std::optional<nlohmann::json> summary(std::uint16_t port) {
  const std::optional<std::string> answer = raw_http_exchange(port, get_request("/summary"));
  if (!answer) return std::nullopt;
  const std::size_t body = answer->find("\r\n\r\n");
  if (!answer->starts_with("HTTP/1.1 200") || body == std::string::npos) return std::nullopt;
  return nlohmann::json::parse(answer->substr(body + 4), nullptr, false);
}

// The process ids of the instances started for `card`, in order, from the start lines.
std::vector<int> started_pids(const std::string& out, unsigned card) {
  std::vector<int> pids;
  const std::regex line("GPU " + std::to_string(card) + " instance started: worker=rig-g" + std::to_string(card) +
                        " pid=([0-9]+)\n");
  for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it)
    pids.push_back(std::stoi((*it)[1].str()));
  return pids;
}

TEST(RigApiE2eTest, OneEndpointShowsBothCardsAKilledRestartAndTheWatchdogsRestartOfAStoppedCard) {
  TestPool pool(filled_hash(0), filled_hash(0));  // nothing qualifies
  const std::uint16_t port = free_port();
  ASSERT_NE(port, 0);
  RunOptions o;
  o.args = {"--pool-url",     pool.base_url(),
            "--address",      kAddr,
            "--worker",       "rig",
            "--wave",         "2",
            "--poll-secs",    "1",
            "--summary-secs", "600",
            "--api-bind",     "127.0.0.1:" + std::to_string(port)};
  o.env["PATH"] = std::string(MINER_FIXTURES_DIR) + "/bin:" + std::getenv("PATH");
  o.env["FAKE_SMI_GPUS"] = "2";
  o.timeout = seconds(90);  // a bound for a run that hangs, far beyond what a slow machine needs

  enum class Step { BothReporting, KilledCounted, StoppedRestarted, Done } step = Step::BothReporting;
  nlohmann::json first, after_kill, after_watchdog;
  auto next_poll = steady_clock::now();
  o.stop_when = [&](const std::string& out, const std::string& err) {
    if (steady_clock::now() < next_poll) return false;
    next_poll = steady_clock::now() + milliseconds(200);
    const auto s = summary(port);
    if (!s || s->is_discarded() || s->at("gpus").size() != 2) return false;
    const auto& gpus = s->at("gpus");
    switch (step) {
      case Step::BothReporting:
        if (gpus[0].at("stale") == true || gpus[1].at("stale") == true || started_pids(out, 0).empty()) return false;
        first = *s;
        kill(started_pids(out, 0).front(), SIGKILL);
        step = Step::KilledCounted;
        return false;
      case Step::KilledCounted:
        // GPU 1 has reported a finished wave: the supervisor's limit for it goes by that wave, not
        // by the long limit of a first one.
        if (gpus[0].at("restarts") != 1 || gpus[1].at("waves") == 0 || started_pids(out, 1).empty()) return false;
        after_kill = *s;
        kill(started_pids(out, 1).front(), SIGSTOP);
        step = Step::StoppedRestarted;
        return false;
      case Step::StoppedRestarted:
        if (gpus[1].at("restarts") != 1 || err.find("GPU 1 instance: no wave completed for") == std::string::npos)
          return false;
        after_watchdog = *s;
        step = Step::Done;
        return true;
      case Step::Done:
        return true;
    }
    return false;
  };
  const RunResult r = run_binary(MINER_QUICK_WATCHDOG_EXE, o);
  ASSERT_TRUE(r.stopped) << "step " << static_cast<int>(step) << "\n" << r.out << r.err;
  EXPECT_EQ(r.exit_status, 128 + SIGTERM);

  ASSERT_EQ(first.at("gpus").size(), 2u);
  for (unsigned i = 0; i < 2; ++i) {
    const auto& g = first.at("gpus")[i];
    EXPECT_EQ(g.at("gpu"), i);
    EXPECT_EQ(g.at("worker"), "rig-g" + std::to_string(i));
    EXPECT_EQ(g.at("restarts"), 0);
    EXPECT_TRUE(g.at("last_exit").is_null());
  }
  EXPECT_EQ(after_kill.at("gpus")[0].at("last_exit"), "signal: 9 (SIGKILL)");
  EXPECT_EQ(after_kill.at("gpus")[1].at("restarts"), 0);
  EXPECT_EQ(after_watchdog.at("gpus")[1].at("last_exit"), "signal: 9 (SIGKILL)");
  EXPECT_TRUE(std::regex_search(
      r.err, std::regex("(^|\n)GPU 1 instance: no wave completed for [0-9]+s; killing it\\.\n"
                        "GPU 1 instance exited \\(signal: 9 \\(SIGKILL\\)\\); restarting in 3s\\.\n")))
      << r.err;
  EXPECT_EQ(started_pids(r.out, 0).size(), 2u);
  EXPECT_EQ(started_pids(r.out, 1).size(), 2u);
  EXPECT_TRUE(std::regex_search(r.out, std::regex("(^|\n)final rig summary: uptime=[0-9]+s chains=[0-9]+ "))) << r.out;
}

}  // namespace
}  // namespace miner::test
