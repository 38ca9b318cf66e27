/*
 * Pins how text is made fit for one line of output: control characters become visible escapes,
 * other bytes pass unchanged. printable() keeps the full length, while printable_body() also cuts
 * and appends the original size.
 */
#include "util/printable.h"

#include <gtest/gtest.h>

#include <string>

namespace miner::test {
namespace {

// The limit counts input bytes, before escaping. A newline in front uses one of the 512, so 511
// letters follow it although it prints as two characters; a newline at byte 513 is dropped and
// never escaped.
TEST(PrintableTest, EscapesControlCharactersAndCutsLongTexts) {
  const std::string a512(512, 'a');
  struct Case {
    const char* name;
    std::string text;
    std::string shown;
  };
  const Case cases[] = {
      {"empty", "", ""},
      {"ordinary text", "rig-1 worker_2 {\"a\":[1]} \\ ~", "rig-1 worker_2 {\"a\":[1]} \\ ~"},
      {"a forged second line", "busy\nBLOCK FOUND: x", "busy\\nBLOCK FOUND: x"},
      {"terminal escape", "\x1b[2Jrig", "\\x1b[2Jrig"},
      {"carriage return", "ok\rBLOCK", "ok\\rBLOCK"},
      {"tab", "a\tb", "a\\tb"},
      {"delete", "a\x7f", "a\\x7f"},
      {"NUL and other controls", std::string("\0\x01\x1f", 3), "\\x00\\x01\\x1f"},
      {"UTF-8 and high bytes unchanged", "r\xc3\xa9seau \xe2\x82\xac \xff\x80", "r\xc3\xa9seau \xe2\x82\xac \xff\x80"},
      {"exactly 512 bytes", a512, a512},
      {"513 bytes", a512 + "b", a512 + "... (513 bytes)"},
      {"cut before escaping", a512 + "\n", a512 + "... (513 bytes)"},
      {"escapes inside the kept part", "\n" + a512, "\\n" + a512.substr(0, 511) + "... (513 bytes)"},
  };
  for (const Case& c : cases) EXPECT_EQ(printable_body(c.text), c.shown) << c.name;

  EXPECT_EQ(printable(a512 + "\n"), a512 + "\\n");  // printable() never cuts
  // An explicit limit of 3 replaces 512; the reported 7 counts the newline too.
  EXPECT_EQ(printable_body("abcdef\n", 3), "abc... (7 bytes)");
}

}  // namespace
}  // namespace miner::test
