#include "util/process_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <string>

namespace miner {
namespace {

// The pids listed in /proc (thread group leaders only).
std::vector<pid_t> listed_processes() {
  std::vector<pid_t> pids;
  DIR* dir = opendir("/proc");
  if (dir == nullptr) return pids;
  while (const dirent* entry = readdir(dir)) {
    const std::string_view name = entry->d_name;
    pid_t pid = 0;
    const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (ec == std::errc() && end == name.data() + name.size() && pid > 0) pids.push_back(pid);
  }
  closedir(dir);
  return pids;
}

// The whole of a small file under /proc, or nothing when it cannot be read (the process is gone).
std::string read_small_file(const std::string& path) {
  std::string text;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[1024];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  return text;
}

std::optional<pid_t> parent_of(pid_t pid) {
  return parent_in_stat(read_small_file("/proc/" + std::to_string(pid) + "/stat"));
}

// Whether `pid` has a descriptor open on one of `pipes` ("pipe:[<inode>]" in /proc/<pid>/fd).
bool holds_a_pipe(pid_t pid, const std::vector<ino_t>& pipes) {
  const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = opendir(fd_dir.c_str());
  if (dir == nullptr) return false;
  bool holds = false;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    char target[64];
    const ssize_t n = readlinkat(dirfd(dir), entry->d_name, target, sizeof target - 1);
    if (n <= 0) continue;
    const std::string_view link(target, static_cast<std::size_t>(n));
    if (!link.starts_with("pipe:[") || !link.ends_with("]")) continue;
    ino_t inode = 0;
    const std::string_view digits = link.substr(6, link.size() - 7);
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), inode);
    if (ec != std::errc() || end != digits.data() + digits.size()) continue;
    if (std::find(pipes.begin(), pipes.end(), inode) != pipes.end()) {
      holds = true;
      break;
    }
  }
  closedir(dir);
  return holds;
}

}  // namespace

std::optional<pid_t> parent_in_stat(std::string_view stat) {
  // The command name ends at the last ')': it may hold ") " itself.
  const std::size_t close_paren = stat.rfind(')');
  if (close_paren == std::string_view::npos || stat.find('(') > close_paren) return std::nullopt;
  std::string_view rest = stat.substr(close_paren + 1);  // " S ppid ..."
  if (rest.size() < 4 || rest[0] != ' ' || rest[2] != ' ') return std::nullopt;
  rest.remove_prefix(3);
  pid_t parent = 0;
  const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), parent);
  if (ec != std::errc() || end == rest.data() || (end != rest.data() + rest.size() && *end != ' ')) return std::nullopt;
  return parent;
}

std::vector<pid_t> kill_process_tree(pid_t root, const std::vector<ino_t>& pipes) {
  const pid_t self = getpid();
  // Stopped first, so that it can neither end (which would hand its children to another parent)
  // nor start more while it is searched.
  kill(root, SIGSTOP);
  std::vector<pid_t> tree{root};
  std::vector<pid_t> found;
  for (bool grew = true; grew;) {
    grew = false;
    for (const pid_t pid : listed_processes()) {
      if (pid == self || pid == 1 || std::find(tree.begin(), tree.end(), pid) != tree.end()) continue;
      const auto parent = parent_of(pid);
      const bool below = parent && std::find(tree.begin(), tree.end(), *parent) != tree.end();
      if (!below && (pipes.empty() || !holds_a_pipe(pid, pipes))) continue;
      kill(pid, SIGSTOP);
      tree.push_back(pid);
      found.push_back(pid);
      grew = true;
    }
  }
  kill(-root, SIGKILL);
  for (const pid_t pid : tree) kill(pid, SIGKILL);
  return found;
}

}  // namespace miner
