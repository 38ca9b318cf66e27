// The fault matrix on the host's side: the built miner (unlocked, host stand-in device) with an
// nvidia-smi that never ends, floods its output or leaves a child holding it, and with a
// --poll-secs too large for a duration. In every case the miner keeps mining, keeps its nonces
// consecutive and its resident memory bounded.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "tests/e2e/fault_harness.h"
#include "tests/e2e/miner_fixture.h"

namespace miner::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kMiner = MINER_UNLOCKED_EXE;

// Far above the miner's own few megabytes, far below the hundreds that a copy of a flood costs.
constexpr long kPeakResidentBoundKib = 128 * 1024;

// What the fake nvidia-smi does when asked for the card list and for a temperature.
enum class Smi { Answer, NeverExits, LeavesAGrandchild, Floods };

std::string smi_action(Smi smi, const std::string& answer) {
  switch (smi) {
    case Smi::Answer:
      return "echo '" + answer + "'";
    case Smi::NeverExits:
      return "exec sleep 300";  // past the test's own 90 s limit
    case Smi::LeavesAGrandchild:
      return "sleep 300 & echo '" + answer + "'";  // the sleep holds standard output
    case Smi::Floods:
      return "exec head -c 300000000 /dev/zero";
  }
  return "exit 2";
}

// An nvidia-smi of one card, first on the miner's PATH.
class FakeSmi {
 public:
  FakeSmi(Smi list, Smi temperature) {
    std::string pattern = (fs::temp_directory_path() / "fault-smi-XXXXXX").string();
    dir_ = mkdtemp(pattern.data());
    const fs::path script = dir_ / "nvidia-smi";
    std::ofstream(script) << "#!/bin/sh\n"
                          << "case \"$1\" in\n"
                          << "  -L) " << smi_action(list, "GPU 0: Fake Card 0 (UUID: GPU-0)") << " ;;\n"
                          << "  *) " << smi_action(temperature, "55") << " ;;\n"
                          << "esac\n";
    fs::permissions(script, fs::perms::owner_all);
  }
  ~FakeSmi() { fs::remove_all(dir_); }

  void put_first_on_path(RunOptions& options) const { options.env["PATH"] = dir_.string() + ":" + std::getenv("PATH"); }

 private:
  fs::path dir_;
};

// The miner's peak resident set (VmHWM) in KiB, read from its /proc status by the stop
// condition just before it stops the run.
void expect_peak_bounded(const ChildMemory& memory) {
  ASSERT_TRUE(memory.high_water_kib().has_value()) << "the miner's memory was never read";
  testing::Test::RecordProperty("miner_peak_hwm_kib", std::to_string(*memory.high_water_kib()));
  EXPECT_LT(*memory.high_water_kib(), kPeakResidentBoundKib);
}

// Stops the run once a wave was ground past the first hashrate line and the miner's memory was
// read then.
auto ground_past_the_first_hashrate(TestPool& pool, HashrateWatch& lines, ChildMemory& memory) {
  return [&pool, &lines, &memory](const std::string& out, const std::string&) {
    lines.see(out);
    return lines.count() >= 1 && ground_past(pool.server(), lines.seen_at(0)) && memory.sample();
  };
}

struct HostFault {
  const char* name;
  Smi list, temperature;
  std::vector<std::string> extra_args;
  std::string temperature_shown;  // in the hashrate lines
  std::string err = "";           // all of standard error
};

void PrintTo(const HostFault& f, std::ostream* os) { *os << f.name; }

const HostFault kHostFaults[] = {
    // Counted as one card after the 5 s limit, which is told: the miner mines alone, without a
    // supervisor.
    {"CardListNeverEnds",
     Smi::NeverExits,
     Smi::Answer,
     {},
     "55",
     "warning: nvidia-smi -L listed no card (run nvidia-smi: ran longer than 5000 ms); mining on one card, the "
     "first; give --gpu-index to choose it\n"},
    {"TemperatureNeverEnds", Smi::Answer, Smi::NeverExits, {"--gpu-index", "0"}, "?"},
    {"TemperatureFloods", Smi::Answer, Smi::Floods, {"--gpu-index", "0"}, "?"},
    // Every wave waits out the limit on the guard's query, which then gives no temperature: the
    // 55 it printed is no reading, and the guard at 50 does not fire.
    {"GuardQueryLeavesAGrandchild", Smi::Answer, Smi::LeavesAGrandchild, {"--gpu-index", "0", "--temp-max", "50"}, "?"},
};

class HostFaultTest : public testing::TestWithParam<HostFault> {};

TEST_P(HostFaultTest, MiningGoesOnPastTheHashrateLine) {
  const HostFault& fault = GetParam();
  TestPool pool(filled_hash(0), filled_hash(0xff));  // every wave a share, never a block
  const FakeSmi smi(fault.list, fault.temperature);
  auto options = miner_options(pool.base_url());
  smi.put_first_on_path(options);
  options.args.insert(options.args.end(), fault.extra_args.begin(), fault.extra_args.end());
  HashrateWatch lines;
  ChildMemory memory(kMiner);
  options.stop_when = ground_past_the_first_hashrate(pool, lines, memory);
  const RunResult r = run_binary(kMiner, options);
  ASSERT_TRUE(r.stopped) << r.out << r.err;

  EXPECT_EQ(count_starting(r.out, "multi-GPU: "), 0u);
  EXPECT_EQ(count_starting(r.out, "corvane-gpu-miner worker=faults "), 1u) << r.out;
  const auto rates = lines_starting(r.out, "hashrate: ");
  ASSERT_FALSE(rates.empty());
  EXPECT_NE(rates[0].find(" gpu_temp=" + fault.temperature_shown + "C "), std::string::npos) << rates[0];
  EXPECT_EQ(r.err.find("THERMAL CUTOFF"), std::string::npos) << r.err;
  EXPECT_EQ(r.err, fault.err);
  EXPECT_EQ(count_starting(r.out, "new work: "), 1u) << r.out;
  EXPECT_TRUE(consecutive(nonces_of(pool.server().requests_to("/pool/share"))));
  expect_peak_bounded(memory);
}

INSTANTIATE_TEST_SUITE_P(NvidiaSmi, HostFaultTest, testing::ValuesIn(kHostFaults),
                         [](const testing::TestParamInfo<HostFault>& info) { return std::string(info.param.name); });

// Poll intervals whose nanoseconds do not fit 64 bits: the first past the limit, and the
// largest the command line takes.
class HugePollSecsTest : public testing::TestWithParam<std::string> {};

TEST_P(HugePollSecsTest, MinesWithoutPolling) {
  TestPool pool(filled_hash(0), filled_hash(0xff));
  const FakeSmi smi(Smi::Answer, Smi::Answer);
  auto options = miner_options(pool.base_url());
  smi.put_first_on_path(options);
  set_option(options, "--poll-secs", GetParam());
  HashrateWatch lines;
  ChildMemory memory(kMiner);
  options.stop_when = ground_past_the_first_hashrate(pool, lines, memory);
  const RunResult r = run_binary(kMiner, options);
  ASSERT_TRUE(r.stopped) << r.out << r.err;

  // Over a hashrate line's ten seconds and a wave past it, whatever their count of waves.
  EXPECT_EQ(r.err, "");
  EXPECT_GE(count_starting(r.out, "hashrate: "), 1u) << r.out;
  EXPECT_EQ(pool.server().requests_to("/pool/work").size(), 1u) << "the first fetch, and no poll";
  EXPECT_TRUE(consecutive(nonces_of(pool.server().requests_to("/pool/share"))));
  expect_peak_bounded(memory);
}

// A failed fetch waits the whole interval, which here outlasts the test: no retry storm.
TEST_P(HugePollSecsTest, FailedFetchWaitsInsteadOfRetrying) {
  TestPool pool(filled_hash(0), filled_hash(0xff));
  pool.queue("/pool/work", {Answer::reply(500, "busy")});
  const FakeSmi smi(Smi::Answer, Smi::Answer);
  auto options = miner_options(pool.base_url());
  smi.put_first_on_path(options);
  set_option(options, "--poll-secs", GetParam());
  std::optional<std::chrono::steady_clock::time_point> failed_at;
  ChildMemory memory(kMiner);
  options.stop_when = [&](const std::string&, const std::string& err) {
    if (count_starting(err, "fetch_work error: ") == 0) return false;
    if (!failed_at) failed_at = std::chrono::steady_clock::now();
    return std::chrono::steady_clock::now() - *failed_at >= 1500ms && memory.sample();
  };
  const RunResult r = run_binary(kMiner, options);
  ASSERT_TRUE(r.stopped) << r.out << r.err;

  EXPECT_EQ(lines_of(r.err), std::vector<std::string>{"fetch_work error: GET /pool/work returned 500 Internal Server "
                                                      "Error: busy " +
                                                      kDash + " retrying in " + GetParam() + "s"});
  EXPECT_EQ(pool.server().requests_to("/pool/work").size(), 1u);
  expect_peak_bounded(memory);
}

INSTANTIATE_TEST_SUITE_P(PollSecs, HugePollSecsTest, testing::Values("9223372037", "18446744073709551615"),
                         [](const testing::TestParamInfo<std::string>& info) { return "Secs" + info.param; });

}  // namespace
}  // namespace miner::test
