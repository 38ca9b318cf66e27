// The built miner started by hand with --gpu-index: the probe, standing in for nvidia-smi, runs
// with the miner's own environment, the one the CUDA runtime reads, and records it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include "support/run_binary.h"
#include "tests/e2e/miner_fixture.h"

namespace miner::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kAddr = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A directory holding "nvidia-smi", a link to the probe, and the probe's records.
class ProbeSmi {
 public:
  ProbeSmi() {
    std::string pattern = (fs::temp_directory_path() / "pinning-e2e-XXXXXX").string();
    dir_ = mkdtemp(pattern.data());
    fs::create_symlink(CHILD_PROBE_EXE, dir_ / "nvidia-smi");
    fs::create_directory(records());
  }
  ~ProbeSmi() { fs::remove_all(dir_); }

  fs::path bin() const { return dir_; }
  fs::path records() const { return dir_ / "records"; }

  // CUDA_VISIBLE_DEVICES and CUDA_DEVICE_ORDER, where set, in each run of the probe. A run
  // stopped with the miner between creating its record and writing it leaves an empty file,
  // which holds no run.
  std::vector<std::map<std::string, std::string>> cuda_environments() const {
    std::vector<std::map<std::string, std::string>> runs;
    for (const auto& entry : fs::directory_iterator(records())) {
      std::map<std::string, std::string> vars;
      const std::string text = read_text(entry.path());
      if (!text.starts_with("pid ")) continue;
      std::istringstream record(text);
      for (std::string line; std::getline(record, line);) {
        if (!line.starts_with("env CUDA_VISIBLE_DEVICES=") && !line.starts_with("env CUDA_DEVICE_ORDER=")) continue;
        const std::size_t eq = line.find('=');
        vars[line.substr(4, eq - 4)] = line.substr(eq + 1);
      }
      runs.push_back(vars);
    }
    return runs;
  }

 private:
  fs::path dir_;
};

struct Pinning {
  const char* name;
  std::optional<std::string> visible;  // CUDA_VISIBLE_DEVICES the miner is started with
  std::map<std::string, std::string> seen;
  std::string err;
};

void PrintTo(const Pinning& p, std::ostream* os) { *os << p.name; }

const Pinning kPinnings[] = {
    {"ByHand", std::nullopt, {{"CUDA_DEVICE_ORDER", "PCI_BUS_ID"}, {"CUDA_VISIBLE_DEVICES", "1"}}, ""},
    {"AsTheSupervisorsChild", "1", {{"CUDA_VISIBLE_DEVICES", "1"}}, ""},
    {"AnotherCardVisible",
     "0",
     {{"CUDA_VISIBLE_DEVICES", "0"}},
     "warning: CUDA_VISIBLE_DEVICES=0 decides which card mines; --gpu-index 1 decides which card is guarded\n"},
};

class GpuPinningE2eTest : public testing::TestWithParam<Pinning> {};

// The probe never answers: the first guard query ends at the 5 s limit without a temperature,
// the guard says it is blind, and the miner mines (reading the temperature off the grinding
// thread from then on, with the same probe).
TEST_P(GpuPinningE2eTest, TheGuardedCardIsTheCardThatMines) {
  const Pinning& p = GetParam();
  unsetenv("CUDA_VISIBLE_DEVICES");  // what the test itself was started with must not leak in
  unsetenv("CUDA_DEVICE_ORDER");
  TestPool pool(filled_hash(0), filled_hash(0xff));
  const ProbeSmi smi;
  RunOptions options;
  options.args = {"--pool-url", pool.base_url(), "--address", kAddr, "--worker", "pin", "--wave", "1"};
  options.args.insert(options.args.end(), {"--poll-secs", "1", "--gpu-index", "1", "--temp-max", "80"});
  options.env["PATH"] = smi.bin().string() + ":" + std::getenv("PATH");
  options.env["PROBE_DIR"] = smi.records().string();
  if (p.visible) options.env["CUDA_VISIBLE_DEVICES"] = *p.visible;
  options.timeout = 60s;
  options.stop_when = [&](const std::string&, const std::string&) {
    return !pool.server().requests_to("/pool/share").empty();
  };
  const RunResult r = run_binary(MINER_UNLOCKED_EXE, options);
  ASSERT_TRUE(r.stopped) << r.out << r.err;

  EXPECT_EQ(r.err, p.err +
                       "thermal guard: no temperature for gpu 1 (run nvidia-smi: ran longer than 5000 ms); "
                       "mining unguarded\n");
  const auto runs = smi.cuda_environments();
  ASSERT_FALSE(runs.empty());
  for (const auto& seen : runs) EXPECT_EQ(seen, p.seen);
}

INSTANTIATE_TEST_SUITE_P(Start, GpuPinningE2eTest, testing::ValuesIn(kPinnings),
                         [](const testing::TestParamInfo<Pinning>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace miner::test
