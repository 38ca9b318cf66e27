// The host stand-in grinds on every machine.
#include "tests/gpu/grind_support.h"

namespace miner::test {

bool device_runs_here() { return true; }

}  // namespace miner::test
