// Keeps a process's memory, the pool signing seed in it, to the process itself.
#pragma once

#include "util/error.h"

namespace miner {

// Sets RLIMIT_CORE to 0, soft and hard, so that no signal writes a core file of the process or of
// the children it starts; and clears its dumpable flag (PR_SET_DUMPABLE 0), so that no other
// process without CAP_SYS_PTRACE, of the same user or not, may trace it or read its memory through
// /proc/PID/mem, and its /proc/PID files belong to root. The flag does not outlive an exec: every
// process that holds the seed calls this itself, first thing.
Status harden_process();

}  // namespace miner
