// A stop request the test raises by setting its signal. Not thread-safe.
#pragma once

#include "util/termination.h"

namespace miner::test {

class FakeStop final : public StopRequest {
 public:
  int signal() const override { return sig; }
  int sig = 0;  // 0 while no stop is requested
};

}  // namespace miner::test
