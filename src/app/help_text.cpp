/*
 * Wraps text greedily, word by word, measuring lines in code points rather than bytes.
 */
#include "app/help_text.h"

namespace miner {
namespace {

std::size_t code_points(std::string_view text) {
  std::size_t n = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx, so counting all others counts code points.
  for (const char c : text) n += (static_cast<unsigned char>(c) & 0xc0) != 0x80;
  return n;
}

}  // namespace

std::string wrap_words(std::string_view text, std::size_t width) {
  std::string out;
  std::size_t line = 0;  // code points on the current line
  while (!text.empty()) {
    const std::size_t end = text.find_first_of(" \n");
    const std::string_view word = text.substr(0, end);
    const std::size_t length = code_points(word);
    // With width 10, a line of 5 takes a word of 4 (5 + 1 + 4 = 10), but a word of 5 breaks it.
    if (line > 0 && line + 1 + length > width) {
      out += '\n';
      line = 0;
    } else if (line > 0) {
      out += ' ';
      ++line;
    }
    out += word;
    line += length;
    if (end == std::string_view::npos) break;
    if (text[end] == '\n') {
      out += '\n';
      line = 0;
    }
    text.remove_prefix(end + 1);
  }
  return out;
}

}  // namespace miner
