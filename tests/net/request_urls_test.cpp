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

TEST(RedactUrlTest, PasswordBecomesStarsEverythingElseStays) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://10.9.9.9:7000", "http://10.9.9.9:7000"},
      {"https://me:secret@pool.test:443/base/", "https://me:***@pool.test:443/base/"},
      {"HTTP://me:secret@pool.test", "HTTP://me:***@pool.test"},
      {"http://:secret@h", "http://:***@h"},
      {"http://me@h:1/", "http://me@h:1/"},                                    // a user without a password
      {"http://me:a:b@c@h/x", "http://me:***@h/x"},                            // up to the last "@"
      {"http://me:pw@[::1]:8080/", "http://me:***@[::1]:8080/"},               // a port is not a password
      {"http://h:1/path?who=a:b@c#d:e@f", "http://h:1/path?who=a:b@c#d:e@f"},  // "@" after the authority
      {"http://me:pw@h?x", "http://me:***@h?x"},
      {"me:secret@h:1/x", "me:***@h:1/x"},  // no scheme
      {"me:secret@h/x://y", "me:***@h/x://y"},
      {"ftp://me:secret@h", "ftp://me:***@h"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(redact_url(in), out) << in;
}

TEST(HttpSchemeTest, HttpOrHttpsInAnyCase) {
  for (const char* url : {"http://h", "https://h:1/x", "HTTP://h", "hTTpS://h", "http://"})
    EXPECT_TRUE(has_http_scheme(url)) << url;
  for (const char* url : {"", "h:1", "127.0.0.1:8090", "ftp://h", "file:///etc/passwd", "http:/h", "http:h",
                          " http://h", "httpx://h", "//h", "ws://h"})
    EXPECT_FALSE(has_http_scheme(url)) << url;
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
