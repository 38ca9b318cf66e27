/*
 * Several threads write lines to one pipe through write_all while a reader thread collects the
 * bytes. Once all threads are joined, the main thread cuts the text at newlines and checks the
 * length, letters and number of lines. The text needs no lock, since only the reader touches it
 * until then.
 */
#include "util/console.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>
#include <vector>

namespace miner::test {
namespace {

// Many threads writing long lines into one pipe: every line arrives whole.
TEST(ConsoleTest, ConcurrentLinesNeverInterleave) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  constexpr int kThreads = 8, kLines = 50;
  const std::size_t kLen = 300;
  std::string received;
  std::thread reader([&] {
    char buf[8192];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) received.append(buf, static_cast<std::size_t>(n));
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t)
    writers.emplace_back([&, t] {
      const std::string line(kLen, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) write_all(fds[1], line + "\n");
    });
  for (auto& w : writers) w.join();
  // The reader's loop ends only when read() returns 0, which needs the write end closed; joining
  // it first would hang.
  close(fds[1]);
  reader.join();
  close(fds[0]);

  std::size_t count = 0, start = 0;
  while (start < received.size()) {
    const std::size_t end = received.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    const std::string line = received.substr(start, end - start);
    ASSERT_EQ(line.size(), kLen);
    // Each thread writes a single letter of its own, so a second letter means two lines were
    // mixed.
    EXPECT_EQ(line.find_first_not_of(line[0]), std::string::npos);
    ++count;
    start = end + 1;
  }
  EXPECT_EQ(count, static_cast<std::size_t>(kThreads * kLines));
}

}  // namespace
}  // namespace miner::test
