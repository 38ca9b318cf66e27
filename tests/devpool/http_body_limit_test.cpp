// Request bodies are limited by their decoded size: gzip, deflate and chunked bodies are
// refused once they would pass kMaxBodyBytes, without the server decoding much more.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "devpool_fixture.h"
#include "http_endpoints.h"
#include "support/raw_connection.h"
#include "support/served_devpool.h"

namespace miner::test {
namespace {

using namespace devpool;

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr std::size_t kMiB = 1024 * 1024;
constexpr int kGzip = 16 + MAX_WBITS;  // zlib window bits for a gzip wrapper
constexpr int kZlib = MAX_WBITS;       // for the zlib wrapper of "deflate"

// `text` compressed with the wrapper `window_bits` names.
std::string compressed(const std::string& text, int window_bits) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&z, text.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// A valid stream of `size` zero bytes, built without compressing them all: after a full flush a
// compressed MiB of zeros stands on its own, so one copy is repeated; the trailer's checksum and
// length are combined from the pieces.
std::string compressed_zeros(std::size_t size, int window_bits) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY), Z_OK);
  const std::string zeros(kMiB, '\0');
  auto step = [&](std::size_t n, int flush) {
    std::string out(deflateBound(&z, n) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    z.avail_in = static_cast<uInt>(n);
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, flush);
    out.resize(out.size() - z.avail_out);
    return out;
  };
  std::string stream;
  std::size_t left = size;
  if (left >= kMiB) {
    stream += step(kMiB, Z_FULL_FLUSH);  // with the header
    left -= kMiB;
  }
  if (left >= kMiB) {
    const std::string segment = step(kMiB, Z_FULL_FLUSH);
    for (; left >= kMiB; left -= kMiB) stream += segment;
  }
  std::string end = step(left, Z_FINISH);
  deflateEnd(&z);
  const bool gzip = window_bits == kGzip;
  end.resize(end.size() - (gzip ? 8 : 4));
  stream += end;

  uLong check = gzip ? crc32(0, nullptr, 0) : adler32(0, nullptr, 0);
  const uLong mib_check = gzip ? crc32(check, reinterpret_cast<const Bytef*>(zeros.data()), kMiB)
                               : adler32(check, reinterpret_cast<const Bytef*>(zeros.data()), kMiB);
  for (std::size_t i = 0; i < size / kMiB; ++i)
    check = gzip ? crc32_combine(check, mib_check, kMiB) : adler32_combine(check, mib_check, kMiB);
  const std::size_t tail = size % kMiB;
  check =
      gzip ? crc32_combine(check, crc32(0, reinterpret_cast<const Bytef*>(zeros.data()), static_cast<uInt>(tail)),
                           static_cast<z_off_t>(tail))
           : adler32_combine(check, adler32(1, reinterpret_cast<const Bytef*>(zeros.data()), static_cast<uInt>(tail)),
                             static_cast<z_off_t>(tail));
  auto put = [&stream](std::uint32_t v, bool little_endian) {
    for (int i = 0; i < 4; ++i) stream += static_cast<char>((v >> (little_endian ? 8 * i : 24 - 8 * i)) & 0xff);
  };
  put(static_cast<std::uint32_t>(check), gzip);
  if (gzip) put(static_cast<std::uint32_t>(size), true);
  return stream;
}

std::string chunked(const std::string& body) {
  std::string out;
  for (std::size_t at = 0; at < body.size(); at += kMiB) {
    const std::string piece = body.substr(at, kMiB);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    out += size + piece + "\r\n";
  }
  return out + "0\r\n\r\n";
}

std::string request(const std::string& method, const std::string& path, const std::string& headers,
                    const std::string& body) {
  std::string r = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers;
  if (headers.find("Content-Type") == std::string::npos) r += "Content-Type: application/json\r\n";
  if (headers.find("Transfer-Encoding") == std::string::npos)
    r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return r + "\r\n" + body;
}

// The status of every response in `bytes`, in order.
std::vector<int> statuses(const std::string& bytes) {
  std::vector<int> out;
  for (std::size_t at = bytes.find("HTTP/1.1 "); at != std::string::npos; at = bytes.find("HTTP/1.1 ", at + 1))
    if ((at == 0 || bytes[at - 1] == '\n') && at + 12 <= bytes.size())
      out.push_back(std::stoi(bytes.substr(at + 9, 3)));
  return out;
}

long peak_rss_kib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

TEST(DevpoolBodyLimit, DecodedBodiesPastTheLimitAreRefusedAndTheConnectionClosed) {
  // Bodies of 16 MiB, sent whole however slow an instrumented build makes their reading.
  ServerLimits limits;
  limits.request_deadline = std::chrono::seconds(120);
  ServedDevpool served(test_config(1, 0), kSeed, kDomain, limits);
  ASSERT_GT(served.port(), 0);
  struct Case {
    const char* name;
    std::string request;
    int status;
    bool closed;  // the connection ends after the answer
  };
  const std::string at_limit(kMaxBodyBytes, ' '), past_limit(kMaxBodyBytes + 1, ' ');
  const Case cases[] = {
      {"gzip, the limit exactly",
       request("POST", "/pool/share", "Content-Encoding: gzip\r\n", compressed(at_limit, kGzip)), 400, false},
      {"gzip, one byte more",
       request("POST", "/pool/share", "Content-Encoding: gzip\r\n", compressed(past_limit, kGzip)), 413, true},
      {"deflate, one byte more",
       request("POST", "/pool/submit", "Content-Encoding: deflate\r\n", compressed(past_limit, kZlib)), 413, true},
      {"chunked, the limit exactly",
       request("POST", "/pool/heartbeat", "Transfer-Encoding: chunked\r\n", chunked(at_limit)), 400, false},
      {"chunked, one byte more",
       request("POST", "/api/internal/submit_batch", "Transfer-Encoding: chunked\r\n", chunked(past_limit)), 413, true},
      {"chunked gzip, one byte more",
       request("POST", "/pool/share", "Transfer-Encoding: chunked\r\nContent-Encoding: gzip\r\n",
               chunked(compressed_zeros(kMaxBodyBytes + 1, kGzip))),
       413, true},
  };
  // A refused body ends the connection, so nothing behind it is read as a request; a body
  // within the limit leaves it open for the next request.
  for (const Case& c : cases) {
    RawConnection conn(served.port());
    ASSERT_TRUE(conn.connected());
    const RawConnection::Received r = conn.exchange(c.request, seconds(20));
    EXPECT_EQ(statuses(r.bytes), std::vector<int>{c.status}) << c.name << ": " << r.bytes.substr(0, 300);
    if (c.closed) {
      EXPECT_NE(r.bytes.find("Connection: close\r\n"), std::string::npos) << c.name << ": " << r.bytes;
      const RawConnection::Received rest = conn.read_until_closed(seconds(20));
      EXPECT_TRUE(rest.closed) << c.name;
      EXPECT_EQ(rest.bytes, "") << c.name;
    } else {
      ASSERT_TRUE(conn.send("GET /api/work HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
      EXPECT_EQ(statuses(conn.read_until_closed(seconds(20)).bytes), std::vector<int>{200}) << c.name;
    }
  }

  // The pool still answers, a compressed share among the rest.
  httplib::Client client("127.0.0.1", served.port());
  auto work = client.Get("/api/work");
  ASSERT_TRUE(work);
  EXPECT_EQ(work->status, 200);
  const auto tip = served.pool().chain().tip();
  Batch b = tip->batch;
  b.extension = {4, pow_hash(tip->mining_input, 4, POW_ITERS)};
  RawConnection conn(served.port());
  const std::string share = submission_body(b, kAddr, sign_pool_address(kAddr, kSigner), "rig1");
  const auto r = conn.exchange(
      request("POST", "/pool/share", "Content-Encoding: gzip\r\nConnection: close\r\n", compressed(share, kGzip)),
      std::chrono::milliseconds(5'000));
  EXPECT_EQ(statuses(r.bytes), std::vector<int>{200}) << r.bytes;
  EXPECT_NE(r.bytes.find("accepted"), std::string::npos) << r.bytes;
}

// A megabyte that inflates to a gibibyte, to a route and to a method nobody serves: answered
// long before all of it is sent, so the server read (and inflated) only its start; refused with
// the connection closed, while the server's memory grows by far less than the bomb.
TEST(DevpoolBodyLimit, AGzipBombIsNotInflated) {
  ServedDevpool served(test_config(1, 0), kSeed, kDomain);
  ASSERT_GT(served.port(), 0);
  const std::string bomb = compressed_zeros(std::size_t{1} << 30, kGzip);
  ASSERT_LT(bomb.size(), kMaxBodyBytes);
  const long rss_before = peak_rss_kib();
  struct Case {
    const char* method;
    const char* path;
    const char* headers;
    int status;
  };
  const char* gzip = "Content-Encoding: gzip\r\n";
  const char* multipart = "Content-Encoding: gzip\r\nContent-Type: multipart/form-data; boundary=b\r\n";
  for (const Case& c : {Case{"POST", "/pool/share", gzip, 413}, Case{"POST", "/pool/share", multipart, 400},
                        Case{"POST", "/pool/nothing", gzip, 404}, Case{"PUT", "/pool/share", gzip, 404},
                        Case{"PRI", "/pool/share", gzip, 404}}) {
    RawConnection conn(served.port());
    ASSERT_TRUE(conn.connected());
    const std::string sent_whole = request(c.method, c.path, c.headers, bomb);
    std::size_t sent = 0;
    const auto r = conn.trickle(sent_whole, 64 * 1024, milliseconds(500), sent);
    EXPECT_EQ(statuses(r.bytes), std::vector<int>{c.status})
        << c.method << " " << c.path << ": " << r.bytes.substr(0, 200);
    EXPECT_LT(sent, sent_whole.size() / 2) << c.method << " " << c.path;
    EXPECT_NE(r.bytes.find("Connection: close\r\n"), std::string::npos) << c.method << " " << c.path;
    EXPECT_TRUE(conn.read_until_closed(seconds(20)).closed) << c.method << " " << c.path;
  }
  // The limit's worth of decoded body and the bomb itself, with room to spare; far below 1 GiB.
  EXPECT_LT(peak_rss_kib() - rss_before, 256 * 1024);
}

}  // namespace
}  // namespace miner::test
