// Byte arrays lifted out of the parser's index: which arrays are lifted, the text given back
// exactly, and readers whose every outcome and message is that of the text read as it came.
#include "core/byte_array_lift.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "batch_text.h"
#include "core/work_document.h"
#include "core/work_document_unlifted.h"
#include "random_edits.h"
#include "support/fixtures.h"

namespace miner::test {
namespace {

// `text` as lift() leaves it (followed by zeroed padding, as the readers give it).
std::string lifted(const std::string& text, std::size_t& arrays) {
  std::string buffer = text + std::string(64, '\0');
  json::LiftedArrays lift = json::LiftedArrays::lift(std::span<char>(buffer.data(), text.size()));
  arrays = lift.size();
  const std::string after = buffer.substr(0, text.size());
  lift.restore();
  EXPECT_EQ(buffer.substr(0, text.size()), text) << "restored";
  EXPECT_EQ(lift.size(), 0u);
  return after;
}

TEST(ByteArrayLiftTest, LiftsArraysOfDigitsAndCommasOutsideStrings) {
  struct Case {
    std::string text;
    std::string after;
    std::size_t arrays;
  };
  const Case cases[] = {
      {R"({"a":[1,2,3]})", R"({"a":"1,2,3"})", 1},
      {R"([[1,2],[300,01],[,]])", R"(["1,2","300,01",","])", 3},  // what the values are is the reader's matter
      {R"({"a":[], "b":[ 1,2], "c":[1, 2], "d":[1,2 ]})", R"({"a":[], "b":[ 1,2], "c":[1, 2], "d":[1,2 ]})", 0},
      {R"({"a":[1,-2], "b":[1.5], "c":[1e2], "d":[true]})", R"({"a":[1,-2], "b":[1.5], "c":[1e2], "d":[true]})", 0},
      {R"(["[1,2]", "x\"[3]", "\\", [4]])", R"(["[1,2]", "x\"[3]", "\\", "4"])", 1},
      {R"({"k\\":[5],"q":"\\\"[6]"})", R"({"k\\":"5","q":"\\\"[6]"})", 1},
      {R"(\"[1]")", R"(\""1"")", 1},  // an escaped quote outside strings opens none, as for the parser
      {R"({[1,2]:3})", R"({"1,2":3})", 1},
      {"[1,2", "[1,2", 0},
      {"[12345678901234567890,1]", "\"12345678901234567890,1\"", 1},
  };
  for (const Case& c : cases) {
    std::size_t arrays = 0;
    EXPECT_EQ(lifted(c.text, arrays), c.after) << c.text;
    EXPECT_EQ(arrays, c.arrays) << c.text;
  }
}

std::string show(const Result<WorkResponse>& r) {
  if (!r.ok()) return "error: " + r.error().one_line();
  const Result<Batch>& batch = r->batch.decoded();
  return "height " + std::to_string(r->height) + ", batch " + (batch.ok() ? "ok" : batch.error().one_line());
}

// The public reader and the unlifted one agree on `text`; returns what they gave.
std::string read_both(const std::string& text) {
  const Result<WorkResponse> work = read_work_response(text);
  const Result<WorkResponse> unlifted = detail::read_work_response_unlifted(text);
  EXPECT_EQ(show(work), show(unlifted)) << text;
  if (work.ok() && unlifted.ok()) EXPECT_TRUE(*work == *unlifted) << text;
  const Result<WorkResponse> in_place = read_work_response(std::string(text));
  EXPECT_EQ(show(in_place), show(unlifted)) << text;
  return show(work);
}

std::string work_text(const std::string& batch, const std::string& more = "") {
  return R"({"height":7,"target":"00ff)" + more + R"(","batch":)" + batch + "}";
}

TEST(ByteArrayLiftTest, ReadersAgreeWithTheTextAsItCame) {
  const std::string bytecode = R"([[{"Script":{"bytecode":[1,2,3]}},5,$H,null]])";
  struct Case {
    std::string text;
    std::string outcome;
  };
  const Case cases[] = {
      {work_text(reveal_batch(bytecode, "[]", "[]")), "height 7, batch ok"},
      // A syntax error after a lifted array keeps its line and column.
      {"{\"height\":7,\n\"batch\":" + reveal_batch(bytecode, "[]", "[]") +
           ",\n  \"more\":[1,2,3] x, \"target\":\"00\"}",
       "error: invalid JSON: The JSON document has an improper structure: missing or superfluous commas, braces, "
       "missing keys, etc. at line 3 column 18"},
      {work_text(reveal_batch(bytecode, "[]", "[]")) + "\n[1,2]",
       "error: invalid JSON: The JSON document has an improper structure: missing or superfluous commas, braces, "
       "missing keys, etc."},
      // Arrays where the record wants no bytes: a number, a string, a record, a list of records.
      {R"({"height":[1,2],"target":"00","batch":null})", "error: invalid type: sequence, expected u64"},
      {R"({"height":1,"target":[1,2],"batch":null})", "error: invalid type: sequence, expected a string"},
      {work_text(batch_text("[1,2]")), "height 7, batch invalid type: integer `1`, expected enum Transaction"},
      {work_text("[1,2,3]"), "height 7, batch invalid type: integer `1`, expected an array of length 32"},
      {"[7,\"00\",null,[1,2]]", "height 7, batch invalid type: integer `1`, expected an array of length 32"},
      {"[1,2,3,4]", "error: invalid type: integer `2`, expected a string"},
      {"[1,2]", "error: invalid type: integer `2`, expected a string"},
      // Values no byte may hold, and hashes of another length.
      {work_text(reveal_batch(R"([[{"Script":{"bytecode":[1,256]}},5,$H,null]])", "[]", "[]")),
       "height 7, batch invalid value: integer `256`, expected u8"},
      {work_text(reveal_batch(R"([[{"Script":{"bytecode":[1,02]}},5,$H,null]])", "[]", "[]")),
       "error: invalid JSON: invalid number `02` at line 1 column 204"},
      {work_text(reveal_batch(R"([[{"Script":{"bytecode":[1,,2]}},5,$H,null]])", "[]", "[]")),
       "error: invalid JSON: The JSON document has an improper structure: missing or superfluous commas, braces, "
       "missing keys, etc. at line 1 column 204"},
      {work_text(reveal_batch(R"([[{"Script":{"bytecode":[]}},5,[1,2],null]])", "[]", "[]")),
       "height 7, batch invalid length 2, expected an array of length 32"},
      {work_text(batch_text("[]", R"(,"extension":7)")), "height 7, batch duplicate field `extension`"},
      // Arrays in unknown members, also deeper and in the batch, and a wide integer there.
      {R"({"height":7,"x":[1,2,3],"target":"00","y":{"z":[[4],[5,6]]},"batch":null})",
       "height 7, batch invalid type: null, expected struct Batch"},
      {work_text(batch_text("[]", R"(,"extra":[1,2,3])")), "height 7, batch ok"},
      {work_text(batch_text("[]", R"(,"extra":[1,99999999999999999999])")),
       "height 7, batch invalid value: integer `99999999999999999999`, expected a 64-bit integer"},
      {R"({"height":7,"x":[1,99999999999999999999],"target":"00","batch":null})",
       "error: invalid JSON: Problem while parsing a number at line 1 column 20"},
      // A lifted array as a key, strings holding arrays, odd white space.
      {R"({"height":7,"target":"00","batch":null,[1,2]:3})",
       "error: invalid JSON: The JSON document has an improper structure: missing or superfluous commas, braces, "
       "missing keys, etc."},
      // A lifted array before a colon reads as a member name; the text as it came is no JSON there.
      {work_text("{\"prev_corvane\":$h:]}"),
       "error: invalid JSON: The JSON document has an improper structure: missing or superfluous commas, braces, "
       "missing keys, etc. at line 1 column 140"},
      {R"({"height":7,"target":"[1,2]","[3]":"[4,5]","batch":null})",
       "height 7, batch invalid type: null, expected struct Batch"},
      {"{ \"height\" :\t7 ,\r\n\"target\":\"00\",\"batch\":\n" +
           reveal_batch(
               R"([[{"Script":{"bytecode":[ 1,2 ]}},5,[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0],null]])",
               R"([{"ScriptInputs":[[1],[2,3],[]]}])", "[]") +
           "\n}\n",
       "height 7, batch ok"},
      {R"({"height":7,"target":"00","batch":)" + std::string(2000, '[') + "1,2" + std::string(2000, ']') + "}",
       "error: invalid JSON: The JSON document was too deep (too many nested objects and arrays)"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_both(expand(c.text)), c.outcome) << expand(c.text);
}

TEST(ByteArrayLiftTest, BatchTextReadersAgreeWithTheTextAsItCame) {
  const std::string texts[] = {
      batch_text("[]"),
      batch_text("[]", R"(,"extra":[1,2,3])"),
      batch_text(R"([{"Commit":{"commitment":[1,2],"spam_nonce":1}}])"),
      expand("[$h,[],{\"nonce\":0,\"final_hash\":$H},[],1,$H,$H,$H]"),
      "[1,2,3]",
      batch_text("[]") + " [1]",
      // A lifted array before a colon reads as a member name: the text as it came has no JSON.
      expand("{\"prev_corvane\":$h:]}"),
  };
  for (const std::string& text : texts) {
    const Result<Batch> batch = read_batch_text(text);
    const Result<Batch> unlifted = detail::read_batch_text_unlifted(text);
    ASSERT_EQ(batch.ok(), unlifted.ok()) << text;
    if (batch.ok())
      EXPECT_EQ(*batch, *unlifted) << text;
    else
      EXPECT_EQ(batch.error().one_line(), unlifted.error().one_line()) << text;
  }
}

// Random edits of a compact document, whose arrays are all lifted: the same outcome and message
// as the text read as it came, whether the edit lands in an array, between them or in a string.
TEST(ByteArrayLiftTest, RandomEditsReadAsTheTextAsItCame) {
  const std::string doc = compact_every_variant();
  constexpr std::string_view alphabet = "{}[],:\"\\0123456789-+.e \n";
  std::mt19937 rng(20261221);
  int failed = 0;
  for (int round = 0; round < 3000; ++round) {
    const std::string text = randomly_edited(doc, alphabet, rng);
    const Result<WorkResponse> work = read_work_response(text);
    const Result<WorkResponse> unlifted = detail::read_work_response_unlifted(text);
    ASSERT_EQ(show(work), show(unlifted)) << text;
    if (work.ok()) {
      ASSERT_TRUE(*work == *unlifted) << text;
      failed += !work->batch.decoded().ok();
    } else {
      ++failed;
    }
  }
  EXPECT_GT(failed, 1000);  // the edits do reach the failures
}

}  // namespace
}  // namespace miner::test
