/*
 * Checks the line breaking of the help text: words longer than the width stay whole, and existing
 * line breaks are kept.
 */
#include "app/help_text.h"

#include <gtest/gtest.h>

namespace miner::test {
namespace {

TEST(WrapWordsTest, BreaksAtSpacesBeforeTheWidth) {
  struct Case {
    const char* text;
    std::size_t width;
    const char* wrapped;
  };
  // "30 → 64" is 7 code points wide; the dash would make it 9, past the width of 8.
  const Case cases[] = {
      {"a bb ccc dddd", 6, "a bb\nccc\ndddd"},
      {"a bb ccc dddd", 8, "a bb ccc\ndddd"},
      {"exactly ten", 11, "exactly ten"},
      {"averyverylongword fits nowhere", 5, "averyverylongword\nfits\nnowhere"},
      {"kept\n\nparagraphs here", 20, "kept\n\nparagraphs here"},
      {"30 \u2192 64 \u2014 bytes", 8, "30 \u2192 64\n\u2014 bytes"},  // code points, not bytes
      {"", 10, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(wrap_words(c.text, c.width), c.wrapped) << c.text;
}

}  // namespace
}  // namespace miner::test
