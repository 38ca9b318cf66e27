/*
 * Checks how --gpu-index is turned into the CUDA environment variables that decide which card
 * mines. Each row of a table gives the variables before, the variables after and the warnings; one
 * parameterized test runs pin_cuda_device() on a map in place of the process environment. A
 * CUDA_VISIBLE_DEVICES that is already set wins over the index, and a warning tells when the two
 * disagree.
 */
#include "app/gpu_pinning.h"

#include <gtest/gtest.h>

#include <map>

namespace miner::test {
namespace {

// Keeps the variables in a map, so a test neither sees nor changes those of its own process. An
// absent variable gives nullopt and an empty one gives "", a difference the EmptyIsSet row depends
// on.
class FakeEnvironment final : public Environment {
 public:
  std::optional<std::string> get(const std::string& name) const override {
    const auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  }
  void set(const std::string& name, const std::string& value) override { vars[name] = value; }
  std::map<std::string, std::string> vars;
};

struct Pinning {
  const char* name;
  std::optional<std::uint32_t> gpu_index;  // none: --gpu-index not given
  std::map<std::string, std::string> before;
  std::map<std::string, std::string> after;
  std::vector<std::string> warnings;
};

// GoogleTest finds this overload by argument lookup and prints the row's name in a failure instead
// of its raw bytes.
void PrintTo(const Pinning& p, std::ostream* os) { *os << p.name; }

const std::string kWarning1 =
    "warning: CUDA_VISIBLE_DEVICES=0 decides which card mines; --gpu-index 1 decides which card is guarded";

// In the rows with a warning the environment stays untouched: CUDA_DEVICE_ORDER is not added
// either.
const Pinning kPinnings[] = {
    {"NoIndexTouchesNothing",
     std::nullopt,
     {{"CUDA_DEVICE_ORDER", "FASTEST_FIRST"}},
     {{"CUDA_DEVICE_ORDER", "FASTEST_FIRST"}},
     {}},
    {"IndexPinsTheCardInBusOrder", 1, {}, {{"CUDA_DEVICE_ORDER", "PCI_BUS_ID"}, {"CUDA_VISIBLE_DEVICES", "1"}}, {}},
    {"IndexOverridesAnotherOrder",
     3,
     {{"CUDA_DEVICE_ORDER", "FASTEST_FIRST"}},
     {{"CUDA_DEVICE_ORDER", "PCI_BUS_ID"}, {"CUDA_VISIBLE_DEVICES", "3"}},
     {}},
    // A supervisor's child: pinned already, to its own card.
    {"SameCardAlreadyVisible",
     1,
     {{"CUDA_VISIBLE_DEVICES", "1"}, {"CUDA_DEVICE_ORDER", "PCI_BUS_ID"}},
     {{"CUDA_VISIBLE_DEVICES", "1"}, {"CUDA_DEVICE_ORDER", "PCI_BUS_ID"}},
     {}},
    {"OtherCardVisibleIsKeptWithAWarning",
     1,
     {{"CUDA_VISIBLE_DEVICES", "0"}},
     {{"CUDA_VISIBLE_DEVICES", "0"}},
     {kWarning1}},
    {"SeveralCardsVisible",
     1,
     {{"CUDA_VISIBLE_DEVICES", "1,2"}},
     {{"CUDA_VISIBLE_DEVICES", "1,2"}},
     {"warning: CUDA_VISIBLE_DEVICES=1,2 decides which card mines; --gpu-index 1 decides which card is guarded"}},
    {"EmptyIsSet",
     0,
     {{"CUDA_VISIBLE_DEVICES", ""}},
     {{"CUDA_VISIBLE_DEVICES", ""}},
     {"warning: CUDA_VISIBLE_DEVICES= decides which card mines; --gpu-index 0 decides which card is guarded"}},
    {"ControlBytesAreEscaped",
     0,
     {{"CUDA_VISIBLE_DEVICES", "0\n1\x1b"}},
     {{"CUDA_VISIBLE_DEVICES", "0\n1\x1b"}},
     {"warning: CUDA_VISIBLE_DEVICES=0\\n1\\x1b decides which card mines; --gpu-index 0 decides which card is "
      "guarded"}},
};

class PinCudaDeviceTest : public testing::TestWithParam<Pinning> {};

TEST_P(PinCudaDeviceTest, EnvironmentAndWarning) {
  const Pinning& p = GetParam();
  RunConfig config;
  config.gpu_index = p.gpu_index.value_or(0);
  // Index 0 is a valid card, so a separate flag tells "--gpu-index 0" from no option.
  config.gpu_index_given = p.gpu_index.has_value();
  FakeEnvironment env;
  env.vars = p.before;
  RecordingConsole console;
  pin_cuda_device(config, env, console);
  // Comparing whole maps also catches a variable that should not have been set.
  EXPECT_EQ(env.vars, p.after);
  EXPECT_TRUE(console.texts(Stream::Out).empty());
  EXPECT_EQ(console.texts(Stream::Err), p.warnings);
}

// GoogleTest wants unique names of letters, digits or underscores here, so new rows must keep to
// that.
INSTANTIATE_TEST_SUITE_P(Start, PinCudaDeviceTest, testing::ValuesIn(kPinnings),
                         [](const testing::TestParamInfo<Pinning>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace miner::test
