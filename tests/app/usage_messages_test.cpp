// The command line's errors say what was wrong with which value, and what to do instead.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/cli.h"
#include "app/option_suggestion.h"
#include "util/console.h"

namespace miner::test {
namespace {

// Each row runs through parse_command_line with a fresh console, so what one row prints cannot
// count towards the next. The mistakes share exit status 2 and a single error entry, which holds
// both the message and the closing hint.
TEST(UsageMessagesTest, EachMistakeGetsItsValueAndAWayOut) {
  struct Case {
    const char* name;
    std::vector<const char*> args;
    std::string message;  // the whole first line of standard error
  };
  const Case cases[] = {
      {"mistyped_option",
       {"--tmp-max", "80"},
       "error: The following arguments were not expected: 80 --tmp-max (did you mean --temp-max for --tmp-max?)"},
      {"mistyped_option_with_value",
       {"--pool-ulr=http://x"},
       "error: The following argument was not expected: --pool-ulr=http://x (did you mean --pool-url for --pool-ulr?)"},
      {"start_of_one_option",
       {"--resp"},
       "error: The following argument was not expected: --resp (did you mean "
       "--responsive for --resp?)"},
      {"nothing_close", {"--frobnicate"}, "error: The following argument was not expected: --frobnicate"},
      {"resume_without_limit",
       {"--temp-resume", "70"},
       "error: --temp-resume: needs --temp-max, the temperature to pause at (above 70C), e.g. --temp-max 80 "
       "--temp-resume 70"},
      {"resume_above_limit",
       {"--temp-max", "70", "--temp-resume", "75"},
       "error: --temp-resume: must be below --temp-max (75 >= 70)"},
      {"unresolvable_api_host",
       {"--api-bind", "localhst.invalid:9100"},
       "error: --api-bind localhst.invalid:9100: the host localhst.invalid does not resolve ("},
      {"open_api_host_without_token",
       {"--api-bind", "0.0.0.0:9100"},
       "error: --api-bind 0.0.0.0:9100 is reachable from other machines: give --api-token TOKEN or --api-token-file "
       "PATH as well, or bind a loopback address (127.0.0.1, ::1, localhost)"},
  };
  for (const Case& c : cases) {
    // Slot 0 holds the program name, as in main's argv, so the row's own arguments start at index
    // 1.
    std::vector<const char*> argv{"corvane-gpu-miner"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    RecordingConsole console;
    const ParseOutcome parsed = parse_command_line(static_cast<int>(argv.size()), argv.data(), console);
    EXPECT_EQ(parsed.exit_status, 2) << c.name;
    const std::vector<std::string> err = console.texts(Stream::Err);
    // ASSERT rather than EXPECT, since err[0] is read next; a failure here ends the whole test and
    // the remaining rows do not run.
    ASSERT_EQ(err.size(), 1u) << c.name;
    // If the text has no newline, find gives npos and substr keeps all of it.
    const std::string first = err[0].substr(0, err[0].find('\n'));
    // An expected message that ends in an open bracket is compared as a prefix, and the text after
    // the bracket is left unchecked. back() needs a non-empty string, so a row must not leave its
    // message empty.
    if (c.message.back() == '(')
      EXPECT_TRUE(first.starts_with(c.message)) << c.name << ": " << first;
    else
      EXPECT_EQ(first, c.message) << c.name;
    EXPECT_NE(err[0].find("For more information, try '-h'."), std::string::npos) << c.name;
  }
}

TEST(ClosestOptionTest, NearNamesAndUniquePrefixesOnly) {
  const std::vector<std::string> known{"--temp-max", "--temp-resume", "--tpb", "--wave", "--worker", "--help"};
  struct Case {
    const char* given;
    const char* meant;  // nullptr: no suggestion
  };
  // "--tbp" has two letters swapped and "--wrker" lacks one; "--temp-maxx=3" is matched in spite
  // of its value, and the answer is the bare name. "--temp-res" is far from "--temp-resume" in
  // length but begins only that name. "--wave" is itself a known name, so there is nothing to
  // suggest.
  const Case cases[] = {
      {"--tmp-max", "--temp-max"}, {"--temp-maxx=3", "--temp-max"}, {"--tbp", "--tpb"},
      {"--wrker", "--worker"},     {"--temp-res", "--temp-resume"}, {"--temp", nullptr},  // two names start so
      {"--wave", nullptr},         {"--zzzzzz", nullptr},           {"--", nullptr},
  };
  for (const Case& c : cases) {
    const auto meant = closest_option(c.given, known);
    if (c.meant)
      EXPECT_EQ(meant, std::optional<std::string>(c.meant)) << c.given;
    else
      EXPECT_EQ(meant, std::nullopt) << c.given;
  }
}

}  // namespace
}  // namespace miner::test
