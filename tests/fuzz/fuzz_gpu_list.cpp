// "nvidia-smi -L" output, counted by the supervisor through a scripted command runner.
#include <algorithm>

#include "app/supervisor.h"
#include "fuzz_check.h"
#include "support/fake_command.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  miner::test::FakeCommandRunner runner;
  runner.respond({true, 0, std::string(miner::test::as_text(data, size)), {}});
  const unsigned cards = miner::count_gpus(runner);
  const auto lines = static_cast<unsigned>(std::count(data, data + size, '\n')) + 1;
  FUZZ_CHECK(cards >= 1);
  FUZZ_CHECK(cards <= lines);
  return 0;
}
