// Whether another process could trace a process, as a process of the same user without
// CAP_SYS_PTRACE may trace one whose dumpable flag is set, and may not once it is cleared.
#pragma once

#include <sys/types.h>

#include "util/error.h"

namespace miner::test {

// The errno of PTRACE_SEIZE on `pid` (0: seized) from a thread of this process whose effective
// capabilities lack CAP_SYS_PTRACE; the thread then ends, which lets a seized process go. `pid`
// must descend from this process (the Yama scope most hosts have). Fails when the thread cannot
// drop the capability.
Result<int> seize_errno_without_ptrace_capability(pid_t pid);

}  // namespace miner::test
