// The stats API's request head as it arrives in pieces: where it ends, what it may hold, and when
// the token is judged.
#include "app/stats_request_head.h"

#include <gtest/gtest.h>

namespace miner::test {
namespace {

using State = RequestHeadReader::State;

// Feeds `bytes` in pieces of `piece` bytes (never more than the reader has room for), as long as
// it reads.
State feed(RequestHeadReader& reader, std::string_view bytes, std::size_t piece) {
  // Ends only because the reader leaves Reading once its room is used up; with no room, n would be
  // 0 and the loop would never advance.
  while (reader.state() == State::Reading && !bytes.empty()) {
    const std::size_t n = std::min({piece, bytes.size(), reader.room()});
    reader.add(bytes.substr(0, n));
    bytes.remove_prefix(n);
  }
  return reader.state();
}

TEST(RequestHeadReaderTest, EndsAtTheFirstBlankLineHoweverTheBytesArrive) {
  const std::string head = "GET /summary HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer tok\r\n";
  // The second blank line, inside the body, shows that the first one ends the head.
  const std::string sent = head + "\r\nbody\r\n\r\n";
  // Piece 1 splits the CRLFs across calls, while the largest piece brings the head and body in one
  // call.
  for (std::size_t piece = 1; piece <= sent.size(); ++piece) {
    RequestHeadReader reader(8192, "tok");
    EXPECT_EQ(feed(reader, sent, piece), State::Complete) << piece;
    // The head keeps the CRLF of its last header line but not the blank line after it.
    EXPECT_EQ(reader.head(), head) << piece;
    EXPECT_TRUE(reader.authorized()) << piece;
  }
}

TEST(RequestHeadReaderTest, TakesNoByteBeyondItsLimit) {
  const std::string line = "GET / HTTP/1.1\r\n";
  struct Case {
    const char* name;
    std::string sent;
    State state;
    bool line_complete;
  };
  // A head of exactly `size` bytes: for 100, 16 of request line, 3 of "X: ", 77 of padding and 4
  // of closing CRLFs.
  const auto padded = [&](std::size_t size) {
    std::string pad = "X: " + std::string(size - line.size() - 7, 'p') + "\r\n\r\n";
    return line + pad;
  };
  const Case cases[] = {
      {"exactly the limit", padded(100), State::Complete, true},
      {"one byte over", padded(101), State::TooLong, true},
      {"request line and CRLF fill it", "GET /" + std::string(100 - 16, 'a') + " HTTP/1.1\r\n\r\n", State::TooLong,
       true},
      {"request line over", "GET /" + std::string(100, 'a') + " HTTP/1.1\r\n\r\n", State::TooLong, false},
      {"CR at the limit", "GET /" + std::string(100 - 15, 'a') + " HTTP/1.1\r\n\r\n", State::TooLong, false},
  };
  for (const Case& c : cases) {
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
      RequestHeadReader reader(100, "");
      EXPECT_EQ(feed(reader, c.sent, piece), c.state) << c.name << " " << piece;
      EXPECT_EQ(reader.request_line_complete(), c.line_complete) << c.name << " " << piece;
      if (c.state == State::TooLong) {
        EXPECT_EQ(reader.room(), 0u) << c.name;
      }
    }
  }
}

TEST(RequestHeadReaderTest, JudgesTheTokenWhenItsLineEnds) {
  RequestHeadReader wrong(8192, "tok");
  EXPECT_EQ(feed(wrong, "GET / HTTP/1.1\r\nAuthorization: Bearer tom", 4096), State::Reading);
  EXPECT_EQ(feed(wrong, "\r", 4096), State::Reading);
  // The LF settles it, with no wait for the blank line.
  EXPECT_EQ(feed(wrong, "\n", 4096), State::Unauthorized);

  RequestHeadReader missing(8192, "tok");
  // A missing token still ends in Complete, so authorized() must be asked as well.
  EXPECT_EQ(feed(missing, "GET / HTTP/1.1\r\nX-Authorization: Bearer tok\r\n\r\n", 4096), State::Complete);
  EXPECT_FALSE(missing.authorized());

  RequestHeadReader none_asked(8192, "");
  // With an empty token, neither a malformed nor a repeated Authorization line is refused.
  EXPECT_EQ(feed(none_asked, "GET / HTTP/1.1\r\nAuthorization: x\r\nAuthorization: y\r\n\r\n", 4096), State::Complete);
  EXPECT_TRUE(none_asked.authorized());
}

}  // namespace
}  // namespace miner::test
