// Ending a child together with every process it started, the ones that left its process group
// (setsid) included: found in /proc by their parent links and by the pipes they hold.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string_view>
#include <vector>

namespace miner {

// The parent pid in the text of a /proc/<pid>/stat file ("pid (comm) state ppid ..."), where
// the command name may hold spaces and parentheses; nothing when the text is not of that form.
std::optional<pid_t> parent_in_stat(std::string_view stat);

// Ends `root` (a child of this process, not reaped yet, so that its pid and group id stay its
// own) with everything below it: stops `root` and each process descended from it by parent pid,
// searching /proc again until a pass finds no new one (so none can start another meanwhile), also
// stops every process holding one of the pipes whose inode numbers are in `pipes` (a process the
// child left behind that keeps its output open, whose parent died first), then kills them all
// and the process group `root` leads with SIGKILL. This process is never one of them. Returns
// the processes it found besides `root`.
std::vector<pid_t> kill_process_tree(pid_t root, const std::vector<ino_t>& pipes = {});

}  // namespace miner
