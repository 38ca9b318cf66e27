/*
 * Checks the path from the text nvidia-smi prints to the decision to stop mining: parsing the
 * text, running the tool for one card, naming why a reading failed, and comparing the reading with
 * the limit. The tests past the parse table script a fake command runner before the call, so no
 * real process or card is needed. The runner also records its calls, which shows the arguments
 * used and whether the tool ran at all.
 */
#include "mining/thermal.h"

#include <gtest/gtest.h>

#include <functional>

#include "support/fake_command.h"

namespace miner::test {
namespace {

TEST(TemperatureTest, ParseTable) {
  struct Case {
    std::string output;
    std::optional<std::uint32_t> value;
  };
  // Whitespace around the number and one plus sign are accepted. 4294967295 is the largest 32-bit
  // value; one more gives no value instead of wrapping to 0. Two lines are refused, not read as
  // the first.
  const Case cases[] = {
      {"65\n", 65},
      {" 65 ", 65},
      {"+65", 65},
      {"0", 0},
      {"4294967295", 4294967295u},
      {"-1", std::nullopt},
      {"hot", std::nullopt},
      {"65\n66\n", std::nullopt},
      {"", std::nullopt},
      {"++65", std::nullopt},
      {"6 5", std::nullopt},
      {"4294967296", std::nullopt},
      {"65C", std::nullopt},
      {"[N/A]", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_temperature(c.output), c.value) << c.output;
}

TEST(TemperatureTest, QueryRunsToolWithCardIndex) {
  test::FakeCommandRunner runner;
  runner.respond({true, 0, "71\n", "ignored"});
  EXPECT_EQ(query_gpu_temperature(runner, 3), 71u);
  ASSERT_EQ(runner.calls.size(), 1u);
  EXPECT_EQ(runner.calls[0].program, "nvidia-smi");
  // The nounits option matters because the parser refuses a suffix, as in "65C".
  EXPECT_EQ(runner.calls[0].args,
            (std::vector<std::string>{"--query-gpu=temperature.gpu", "--format=csv,noheader,nounits", "--id=3"}));
}

TEST(TemperatureTest, FailingToolGivesNoValue) {
  test::FakeCommandRunner runner;
  // Both answers with an exit state carry a readable 65, so only that state can make the result
  // empty.
  runner.respond({true, 9, "65\n", ""});  // non-zero exit, whatever the output
  EXPECT_EQ(query_gpu_temperature(runner, 0), std::nullopt);
  runner.respond({false, -1, "65\n", ""});  // killed by a signal
  EXPECT_EQ(query_gpu_temperature(runner, 0), std::nullopt);
  runner.fail_to_start();
  EXPECT_EQ(query_gpu_temperature(runner, 0), std::nullopt);
}

TEST(TemperatureTest, AReadingWithoutATemperatureSaysWhy) {
  struct Case {
    const char* name;
    std::function<void(FakeCommandRunner&)> tool;
    std::string failure;
    bool timed_out;
  };
  const Case cases[] = {
      {"answers",
       [](FakeCommandRunner& r) {
         r.respond({true, 0, "71\n", ""});
       },
       "", false},
      {"missing", [](FakeCommandRunner& r) { r.fail_to_start(); }, "run nvidia-smi: No such file or directory", false},
      {"hangs", [](FakeCommandRunner& r) { r.time_out(); }, "run nvidia-smi: ran longer than 5000 ms", true},
      {"fails",
       [](FakeCommandRunner& r) {
         r.respond({true, 9, "71\n", ""});
       },
       "nvidia-smi exited with status 9", false},
      {"killed",
       [](FakeCommandRunner& r) {
         r.respond({false, -1, "", ""});
       },
       "nvidia-smi ended by a signal", false},
      {"unreadable",
       [](FakeCommandRunner& r) {
         r.respond({true, 0, " [N/A]\n", ""});
       },
       "nvidia-smi printed no temperature: \"[N/A]\"", false},
      {"long",
       [](FakeCommandRunner& r) {
         // The quoted output is cut to 64 characters plus "...", so 100 give 64; the case above
         // shows it is trimmed too.
         r.respond({true, 0, std::string(100, 'x'), ""});
       },
       "nvidia-smi printed no temperature: \"" + std::string(64, 'x') + "...\"", false},
  };
  for (const Case& c : cases) {
    FakeCommandRunner runner;
    c.tool(runner);
    const TemperatureReading r = read_gpu_temperature(runner, 0);
    // A reading holds either a temperature or a reason, never both or neither.
    EXPECT_EQ(r.celsius.has_value(), c.failure.empty()) << c.name;
    EXPECT_EQ(r.failure, c.failure) << c.name;
    EXPECT_EQ(r.timed_out, c.timed_out) << c.name;
  }
}

TEST(ThermalGuardTest, CutoffAtOrAboveLimit) {
  struct Case {
    std::string reading;
    std::uint32_t limit;
    bool cutoff;
  };
  // The limit itself cuts off: 69 against 69 stops, 68 does not. An unreadable "?" neither stops
  // mining nor prints a line here.
  for (const Case& c : {Case{"69", 69, true}, Case{"68", 69, false}, Case{"90", 69, true}, Case{"?", 69, false}}) {
    test::FakeCommandRunner runner;
    runner.respond({true, 0, c.reading + "\n", ""});
    RecordingConsole console;
    EXPECT_EQ(thermal_cutoff_reached(runner, console, 0, c.limit), c.cutoff) << c.reading;
    if (c.cutoff) {
      ASSERT_EQ(console.lines.size(), 1u);
      EXPECT_EQ(console.lines[0].stream, Stream::Err);
      EXPECT_EQ(console.lines[0].text,
                "THERMAL CUTOFF: GPU " + c.reading + "C >= 69C \u2014 stopping miner (exit 75).");
    } else {
      EXPECT_TRUE(console.lines.empty());
    }
  }
}

TEST(ThermalGuardTest, LimitZeroNeverRunsTool) {
  test::FakeCommandRunner runner;
  // 120 is above 0, so a plain comparison would cut off; zero has to turn the check off before the
  // tool is run.
  runner.respond({true, 0, "120\n", ""});
  RecordingConsole console;
  EXPECT_FALSE(thermal_cutoff_reached(runner, console, 0, 0));
  EXPECT_TRUE(runner.calls.empty());
}

}  // namespace
}  // namespace miner::test
