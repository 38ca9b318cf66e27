// Text from outside (worker and card names, the pool's words, an exit's text) made safe to put
// in an HTML page, in an element or in a quoted attribute.
#pragma once

#include <string>
#include <string_view>

namespace miner {

// `text` with & < > " ' as character references and every control character written out as on
// the console (printable(): "\n", "\x1b"), so nothing in it can end an element or an attribute,
// open a tag, or hide in the page's source.
std::string html_escape(std::string_view text);

}  // namespace miner
