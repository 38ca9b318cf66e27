/*
 * Checks the JSON writers against literal expectations and against nlohmann-json as a second
 * implementation. String escaping is tried on chosen cases and on random byte strings, with
 * json_string giving the writer's text and oracle the expected one. The batch writers run on a
 * fixture and on random batches: the sorted form has to equal nlohmann's dump of the declared
 * form, and the declared form has to read back to an equal batch. The random generators have
 * constant seeds, so a failure repeats on the next run.
 */
#include "core/json_write.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>

#include "core/work_document.h"
#include "random_batch.h"
#include "support/fixtures.h"

namespace miner::test {
namespace {

// Starts from an empty buffer, so the result is exactly what one call appends, quotes included.
std::string json_string(std::string_view text) {
  std::string out;
  append_json_string(out, text);
  return out;
}

// nlohmann-json with invalid UTF-8 replaced: the same escapes and the same U+FFFD placement.
std::string oracle(const std::string& text) {
  // The indent of -1 selects compact output, and false for ensure_ascii leaves valid UTF-8 as it
  // is. The default strict handler would throw on invalid bytes.
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

TEST(JsonWriteTest, StringEscapes) {
  struct Case {
    std::string text;
    std::string json;
  };
  // The bytes ef bf bd are U+FFFD in UTF-8. "a\xff" and "b" are separate literals because a hex
  // escape takes every hex digit after it, and \xffb would be one escape out of range. The control
  // characters need an explicit length, since a std::string made from a plain pointer ends at the
  // first zero byte.
  const Case cases[] = {
      {"", "\"\""},
      {"gpu-worker", "\"gpu-worker\""},
      {"a\"b\\c/d", "\"a\\\"b\\\\c/d\""},
      {"\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      // Each maximal invalid sequence becomes one U+FFFD.
      {"a\xff"
       "b",
       "\"a\xef\xbf\xbd"
       "b\""},
      {"\xc3", "\"\xef\xbf\xbd\""},  // truncated at the end
      {"\xe2\x82"
       "x",
       "\"\xef\xbf\xbd"
       "x\""},                                                                       // two bytes of three
      {"\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\""},                                  // overlong lead, lone continuation
      {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},                  // surrogate
      {"\xf4\x90\x80\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},  // above U+10FFFF
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json_string(c.text), c.json) << c.text;
    // Holds the table itself to nlohmann, so a wrong expectation is noticed even where the writer
    // agrees with it.
    EXPECT_EQ(json_string(c.text), oracle(c.text)) << c.text;
  }
}

TEST(JsonWriteTest, AnyBytesGiveValidJsonMatchingTheOracle) {
  std::mt19937 rng(7);
  // Continuation bytes (80, bf) and lead bytes of two, three and four byte sequences meet in
  // random order. That gives valid characters such as c2 80 as well as overlong forms (e0 80),
  // surrogates (ed bf) and truncated sequences.
  const char pieces[] = {'a',    '"',    '\\',   '\n',   '\x01', '\x7f', '\x80',
                         '\xbf', '\xc2', '\xe0', '\xed', '\xf0', '\xf4', '\xff'};
  for (int round = 0; round < 5000; ++round) {
    std::string text;
    // The length is drawn once, from 0 to 11, so the empty string occurs too.
    for (int i = static_cast<int>(rng() % 12); i > 0; --i) text += pieces[rng() % sizeof pieces];
    const std::string json = json_string(text);
    EXPECT_EQ(json, oracle(text));
    EXPECT_TRUE(nlohmann::json::accept(json)) << json;
  }
}

TEST(JsonWriteTest, Numbers) {
  std::string out;
  append_u64(out, 0);
  out += ' ';
  append_u64(out, 1000);
  out += ' ';
  append_u64(out, 18446744073709551615u);
  EXPECT_EQ(out, "0 1000 18446744073709551615");
  out.clear();
  append_byte_array(out, Hash32{});
  EXPECT_EQ(out, "[" + std::string("0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0") + "]");
  out.clear();
  append_byte_array(out, ByteString{});
  // Goes into the same buffer without a clear, so the empty array must have left its brackets
  // there. The values sit on both sides of each change in digit count: 9 and 10, 99 and 100.
  append_byte_array(out, ByteString{0, 9, 10, 99, 100, 255});
  EXPECT_EQ(out, "[][0,9,10,99,100,255]");
}

TEST(JsonWriteTest, MemberOrderOfBothForms) {
  // nlohmann::json sorts object members by key, so the reader gets them alphabetically and the
  // declared order checked below can't come from the input.
  auto batch = read_batch_text(nlohmann::json::parse(read_fixture("work/every-variant.json"))["batch"].dump());
  ASSERT_TRUE(batch.ok()) << batch.error().one_line();
  std::string declared, sorted;
  write_batch(declared, *batch);
  write_batch_sorted(sorted, *batch);
  // A search from position 0 backwards can match only at the start, which makes this a prefix
  // test.
  EXPECT_EQ(declared.rfind("{\"prev_corvane\":[", 0), 0u);
  EXPECT_EQ(sorted.rfind("{\"coinbase\":[", 0), 0u);
  const auto top_keys = [](const std::string& text) {
    // ordered_json keeps the members in text order; the plain json type would sort them and hide
    // the difference under test.
    const auto document = nlohmann::ordered_json::parse(text);
    std::vector<std::string> keys;
    for (const auto& item : document.items()) keys.push_back(item.key());
    return keys;
  };
  EXPECT_EQ(top_keys(declared), (std::vector<std::string>{"prev_corvane", "transactions", "extension", "coinbase",
                                                          "timestamp", "target", "state_root", "prev_header_hash"}));
  EXPECT_EQ(top_keys(sorted), (std::vector<std::string>{"coinbase", "extension", "prev_corvane", "prev_header_hash",
                                                        "state_root", "target", "timestamp", "transactions"}));
  // Appending leaves what the buffer held.
  std::string out = "{\"batch\":";
  write_batch_sorted(out, *batch);
  EXPECT_EQ(out, "{\"batch\":" + sorted);
}

// Over random batches: the sorted form is nlohmann-json's dump() of the declared form, and the
// declared form reads back to the batch it came from.
TEST(JsonWriteTest, RandomBatchesAgainstTheOracle) {
  RandomBatch random(5);
  for (int round = 0; round < 300; ++round) {
    const Batch batch = random.next();
    std::string declared, sorted;
    write_batch(declared, batch);
    write_batch_sorted(sorted, batch);
    // Parsing into sorted maps orders the members at each nesting level, so this also checks the
    // records inside the batch.
    ASSERT_EQ(sorted, nlohmann::json::parse(declared).dump());
    ASSERT_EQ(declared, nlohmann::ordered_json::parse(declared).dump());  // compact, nothing to reformat
    auto again = read_batch_text(declared);
    ASSERT_TRUE(again.ok()) << again.error().one_line() << "\n" << declared;
    ASSERT_EQ(*again, batch) << declared;
  }
}

}  // namespace
}  // namespace miner::test
