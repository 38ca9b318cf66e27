#include "support/ptrace_probe.h"

#include <linux/capability.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

namespace miner::test {
namespace {

// Clears CAP_SYS_PTRACE from the calling thread's effective set (it stays permitted); capabilities
// belong to a thread, so the rest of the process keeps it.
Status drop_ptrace_capability() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
  if (syscall(SYS_capget, &header, data) != 0) return Error(std::string("capget: ") + std::strerror(errno));
  data[CAP_TO_INDEX(CAP_SYS_PTRACE)].effective &= ~CAP_TO_MASK(CAP_SYS_PTRACE);
  if (syscall(SYS_capset, &header, data) != 0) return Error(std::string("capset: ") + std::strerror(errno));
  return ok_status();
}

}  // namespace

Result<int> seize_errno_without_ptrace_capability(pid_t pid) {
  Result<int> answer = Error("the probe thread did not run");
  std::thread probe([&] {
    if (auto dropped = drop_ptrace_capability(); !dropped) {
      answer = std::move(dropped).error().context("cannot drop CAP_SYS_PTRACE for the ptrace probe");
      return;
    }
    answer = ptrace(PTRACE_SEIZE, pid, nullptr, nullptr) == 0 ? 0 : errno;
  });
  probe.join();
  return answer;
}

}  // namespace miner::test
