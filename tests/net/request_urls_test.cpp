#include "net/request_urls.h"

#include <gtest/gtest.h>

namespace miner::test {
namespace {

TEST(TrimBaseUrlTest, RemovesEveryTrailingSlashOnly) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://h:1", "http://h:1"},
      {"http://h:1/", "http://h:1"},
      {"http://h:1///", "http://h:1"},
      {"http://h/x/", "http://h/x"},
      {"///", ""},
      {"", ""},
      {"http://h/x\\", "http://h/x\\"},
      {"http://h/ ", "http://h/ "},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(trim_base_url(in), out) << in;
  EXPECT_EQ(request_url("http://h:1///", "/pool/share"), "http://h:1/pool/share");
}

TEST(QueryEncodingTest, UnreservedStaysOtherBytesArePercentEncoded) {
  const std::string hex = "0123456789abcdefABCDEF";
  EXPECT_EQ(encode_query_value(hex), hex);
  EXPECT_EQ(encode_query_value("rig-01_a.b~c"), "rig-01_a.b~c");
  EXPECT_EQ(encode_query_value(""), "");
  EXPECT_EQ(encode_query_value("a&b=c#d e"), "a%26b%3Dc%23d%20e");
  EXPECT_EQ(encode_query_value("%+/?"), "%25%2B%2F%3F");
  EXPECT_EQ(encode_query_value("\xC3\xA9\x01"), "%C3%A9%01");
}

TEST(QueryEncodingTest, WorkerCannotChangeTheShapeOfTheWorkQuery) {
  const std::string address(64, 'a');
  EXPECT_EQ(pool_work_url("http://h/", address, "rig1", "ff"),
            "http://h/pool/work?address=" + address + "&worker=rig1&sig=ff");
  EXPECT_EQ(pool_work_url("http://h", address, "x&address=evil#frag", ""),
            "http://h/pool/work?address=" + address + "&worker=x%26address%3Devil%23frag&sig=");
}

TEST(LongPollUrlTest, HeightInDecimal) {
  EXPECT_EQ(long_poll_url("http://h//", 0), "http://h/pool/longpoll?height=0");
  EXPECT_EQ(long_poll_url("http://h", 18446744073709551615ull), "http://h/pool/longpoll?height=18446744073709551615");
}

}  // namespace
}  // namespace miner::test
