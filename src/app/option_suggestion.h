// The known option a mistyped one most likely meant, for the command line's usage error.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace miner {

// The name in `known` that `given` ("--tmp-max"; a value attached with '=' is ignored) most likely
// meant: the one name it is the start of, else the closest within one edit (names of up to four
// letters) or two; nothing for a known name, the start of several, or one far from every name.
std::optional<std::string> closest_option(std::string_view given, const std::vector<std::string>& known);

}  // namespace miner
