// Whether a program can be found the way the command runner finds it.
#pragma once

#include <string_view>

namespace miner {

// True when `name` is an executable file in one of the directories of PATH (a name with a '/'
// is looked up as it is); the lookup posix_spawnp makes.
bool program_on_path(std::string_view name);

}  // namespace miner
