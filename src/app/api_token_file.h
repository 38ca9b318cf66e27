// The stats API's token read from a file (--api-token-file), so that it is neither on the command
// line, where every user's `ps` shows it, nor in a settings file that others may read.
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace miner {

// The token in the regular file at `path`: its text without the white space around it. Refused
// when the file cannot be read, is not a regular file, can be read or written by its group or by
// others (it must be 0600 or 0400), is larger than 4 KiB, is empty, or holds control characters.
// The error is the message to print; it never shows the file's content.
Result<std::string> read_api_token_file(std::string_view path);

}  // namespace miner
