// Help text laid out for a terminal.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace miner {

// `text` with its spaces turned into line feeds where a line would pass `width` characters
// (counted as UTF-8 code points); a word longer than `width` stands alone on its line. Line feeds
// already in `text` are kept.
std::string wrap_words(std::string_view text, std::size_t width);

}  // namespace miner
