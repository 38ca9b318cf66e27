/*
 * Tries the directories of PATH in order until one holds an executable regular file of that name.
 */
#include "util/program_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace miner {
namespace {

bool executable_file(const std::string& path) {
  struct stat st {};
  // A searchable directory passes X_OK too, hence the test for a regular file.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

bool program_on_path(std::string_view name) {
  if (name.empty()) return false;
  if (name.find('/') != std::string_view::npos) return executable_file(std::string(name));
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/bin:/usr/bin";
  while (true) {
    const std::size_t colon = dirs.find(':');
    // Without a colon, npos takes the whole rest; "/a::/b" gives "/a", "." and "/b".
    const std::string_view dir = dirs.substr(0, colon);
    if (executable_file((dir.empty() ? std::string(".") : std::string(dir)) + "/" + std::string(name))) return true;
    if (colon == std::string_view::npos) return false;
    dirs.remove_prefix(colon + 1);
  }
}

}  // namespace miner
