/*
 * Turns off core files, then the dumpable flag, stopping at the first call that fails.
 */
#include "util/process_hardening.h"

#include <sys/prctl.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace miner {
namespace {

Error os_error(const std::string& call) { return Error(call + ": " + std::strerror(errno)); }

}  // namespace

Status harden_process() {
  // With the hard limit at 0 as well, an unprivileged process cannot raise the soft limit again.
  const rlimit no_core{0, 0};
  if (setrlimit(RLIMIT_CORE, &no_core) != 0)
    return os_error("setrlimit(RLIMIT_CORE, 0)").context("cannot keep the process out of core files");
  if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0)
    return os_error("prctl(PR_SET_DUMPABLE, 0)").context("cannot keep the process from being traced");
  return ok_status();
}

}  // namespace miner
