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
      {"http://h/x//?t=a/", "http://h/x?t=a/"},  // the slashes before the query; the query stays
      {"http://h/?", "http://h?"},
      {"http://h/?t=a#f/", "http://h/?t=a#f"},  // a fragment: one piece, as a base without a query
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(trim_base_url(in), out) << in;
  EXPECT_EQ(request_url("http://h:1///", "/pool/share"), "http://h:1/pool/share");
}

// Each base with what goes before the endpoint's path and the query that goes after it.
struct BaseCase {
  const char* base;
  const char* front;
  const char* query;
};

constexpr BaseCase kBases[] = {
    {"http://h:1", "http://h:1", ""},
    {"http://h:1///", "http://h:1", ""},
    {"http://h:1/?token=secret", "http://h:1", "token=secret"},
    {"http://h:1?token=secret", "http://h:1", "token=secret"},
    {"https://u:pw@h:1/base//?token=s&id=7", "https://u:pw@h:1/base", "token=s&id=7"},
    {"http://h/?t=a/b/", "http://h", "t=a/b/"},
    {"http://h/?", "http://h", ""},
    // A fragment keeps the base in one piece: every path and parameter lands in the fragment.
    {"http://h/?t=a#f", "http://h/?t=a#f", ""},
};

std::string with_query(const BaseCase& c, const std::string& params) {
  std::string q = c.query;
  if (!params.empty()) q += (q.empty() ? "" : "&") + params;
  return q.empty() ? q : "?" + q;
}

TEST(EndpointUrlTest, BaseQueryGoesAfterThePathAndBeforeTheEndpointParameters) {
  const std::string address(64, 'a');
  for (const BaseCase& c : kBases) {
    for (const std::string_view path : {kPoolSharePath, kPoolSubmitPath, kPoolHeartbeatPath, kNodeWorkPath,
                                        kNodeSubmitPath, kPoolWorkPath, kPoolLongPollPath})
      EXPECT_EQ(request_url(c.base, path), c.front + std::string(path) + with_query(c, "")) << c.base;
    EXPECT_EQ(pool_work_url(c.base, address, "rig 1", "ff"),
              c.front + std::string("/pool/work") + with_query(c, "address=" + address + "&worker=rig%201&sig=ff"))
        << c.base;
    EXPECT_EQ(long_poll_url(c.base, 7), c.front + std::string("/pool/longpoll") + with_query(c, "height=7")) << c.base;
    // The long-poll thread keeps the base trimmed once; trimming must not move the query.
    EXPECT_EQ(long_poll_url(trim_base_url(c.base), 7), long_poll_url(c.base, 7)) << c.base;
    EXPECT_EQ(request_url(trim_base_url(c.base), kPoolSharePath), request_url(c.base, kPoolSharePath)) << c.base;
  }
  EXPECT_EQ(pool_work_url("http://u:pw@h:8090/?token=secret", "ab", "w", "s"),
            "http://u:pw@h:8090/pool/work?token=secret&address=ab&worker=w&sig=s");
  EXPECT_EQ(request_url("http://h:8090/?token=secret", kPoolHeartbeatPath),
            "http://h:8090/pool/heartbeat?token=secret");
  EXPECT_EQ(long_poll_url("http://h/p/?a=1&b=2", 3), "http://h/p/pool/longpoll?a=1&b=2&height=3");
}

TEST(RedactUrlTest, PasswordAndQueryValuesBecomeStarsEverythingElseStays) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://10.9.9.9:7000", "http://10.9.9.9:7000"},
      {"https://me:secret@pool.test:443/base/", "https://me:***@pool.test:443/base/"},
      {"HTTP://me:secret@pool.test", "HTTP://me:***@pool.test"},
      {"http://:secret@h", "http://:***@h"},
      {"http://me@h:1/", "http://me@h:1/"},                                  // a user without a password
      {"http://me:a:b@c@h/x", "http://me:***@h/x"},                          // up to the last "@"
      {"http://me:pw@[::1]:8080/", "http://me:***@[::1]:8080/"},             // a port is not a password
      {"http://h:1/path?who=a:b@c#d:e@f", "http://h:1/path?who=***#d:e@f"},  // "@" after the authority
      {"http://me:pw@h?x", "http://me:***@h?x"},
      {"me:secret@h:1/x", "me:***@h:1/x"},  // no scheme
      {"me:secret@h/x://y", "me:***@h/x://y"},
      {"ftp://me:secret@h", "ftp://me:***@h"},
      {"http://me:pw@h:1/?token=secret", "http://me:***@h:1/?token=***"},
      {"http://h/?token=s&id=7&flag", "http://h/?token=***&id=***&flag"},  // names kept, a bare name too
      {"http://h/?a=b=c&=x&&t=", "http://h/?a=***&=***&&t=***"},
      {"http://h/?t=s#f=x?y=z", "http://h/?t=***#f=x?y=z"},  // the fragment stays
      {"http://h/#f?t=s", "http://h/#f?t=s"},                // a "?" in the fragment starts no query
      {"h?token=s", "h?token=***"},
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
