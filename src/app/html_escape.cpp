/*
 * Escapes text in a single pass, so the ampersand of a reference just written is not escaped
 * again.
 */
#include "app/html_escape.h"

#include "util/printable.h"

namespace miner {

std::string html_escape(std::string_view text) {
  // Goes first, so that whatever printable() writes still passes through the escaping below.
  const std::string shown = printable(text);
  std::string out;
  out.reserve(shown.size());
  for (const char c : shown) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace miner
