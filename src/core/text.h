// Small text helpers shared by the parsers.
#pragma once

#include <string_view>

namespace miner {

// `text` without Unicode white space (the White_Space property) at either end.
// Invalid UTF-8 is never white space.
std::string_view trim_unicode_whitespace(std::string_view text);

// `text` without Unicode white space at its start.
std::string_view trim_leading_unicode_whitespace(std::string_view text);

}  // namespace miner
