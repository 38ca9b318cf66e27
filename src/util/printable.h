// Text from the network shown safely on one console line.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace miner {

// `text` with every control character (below 0x20, and 0x7f) escaped: "\n", "\r", "\t", other
// ones as "\xNN" (two lower-case hex digits). Every other byte, UTF-8 and the backslash
// included, is kept as it is, so printable text comes out unchanged.
std::string printable(std::string_view text);

// printable() of at most the first `limit` bytes; a longer text is cut there and followed by
// "... (N bytes)", N its full length.
std::string printable_body(std::string_view text, std::size_t limit = 512);

}  // namespace miner
