// --api-token-file: the token from a file only its owner may read, and the command line's rules
// around it.
#include "app/api_token_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/api_bind.h"
#include "app/cli.h"
#include "util/console.h"

namespace miner::test {
namespace {

namespace fs = std::filesystem;

// Gives a test its own directory, removed with everything in it when the test's scope ends, so
// file names cannot clash between tests or runs.
struct TokenDir {
  TokenDir() {
    std::string pattern = (fs::temp_directory_path() / "api-token-XXXXXX").string();
    // mkdtemp() replaces the X's in place, so it needs a writable buffer; the pointer it returns
    // leads into `pattern` and is turned into a path before that string goes.
    path = mkdtemp(pattern.data());
  }
  ~TokenDir() { fs::remove_all(path); }
  std::string file(const std::string& name, const std::string& content, mode_t mode) const {
    const fs::path p = path / name;
    // The unnamed stream closes at the end of the statement, so the content is written out before
    // the mode changes.
    std::ofstream(p) << content;
    // Set after the write and by chmod(): the umask cannot alter the bits, and a 0400 file has no
    // write permission left for a later open.
    chmod(p.c_str(), mode);
    return p.string();
  }
  fs::path path;
};

// Blanks and line ends around the token are dropped, as in the 0400 row, while a line break inside
// it counts as a control character. One read or write bit for group or others is enough to refuse,
// as 0640 and 0602 show.
TEST(ApiTokenFileTest, OnlyAnOwnerOnlyFileWithOnePrintableTokenIsRead) {
  TokenDir dir;
  struct Case {
    const char* name;
    std::string content;
    mode_t mode;
    const char* token;  // nullptr: refused, with `message` in the error
    const char* message;
  };
  const Case cases[] = {
      {"plain", "s3cret-token\n", 0600, "s3cret-token", ""},
      {"read_only_owner", "  s3cret-token \r\n", 0400, "s3cret-token", ""},
      {"group_readable", "s3cret-token\n", 0640, nullptr, "can be read by others (mode 0640): chmod 600 "},
      {"world_readable", "s3cret-token\n", 0644, nullptr, "(mode 0644)"},
      {"other_writable", "s3cret-token\n", 0602, nullptr, "(mode 0602)"},
      {"empty", " \n", 0600, nullptr, "holds no token"},
      {"two_lines", "s3cret\ntoken\n", 0600, nullptr, "control characters"},
      {"escape", "s3cret\x1b[2Jtoken", 0600, nullptr, "control characters"},
      {"too_large", std::string(5000, 'a'), 0600, nullptr, "larger than 4096 bytes"},
  };
  for (const Case& c : cases) {
    const auto token = read_api_token_file(dir.file(c.name, c.content, c.mode));
    if (c.token) {
      ASSERT_TRUE(token.ok()) << c.name << ": " << token.error().one_line();
      EXPECT_EQ(*token, c.token) << c.name;
    } else {
      ASSERT_FALSE(token.ok()) << c.name;
      EXPECT_NE(token.error().message().find(c.message), std::string::npos)
          << c.name << ": " << token.error().message();
      // A refusal must not repeat the file's content, since error texts get printed.
      EXPECT_EQ(token.error().message().find("s3cret"), std::string::npos) << c.name;
    }
  }
  const auto missing = read_api_token_file((dir.path / "none").string());
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().message().find("No such file"), std::string::npos) << missing.error().message();
  const auto directory = read_api_token_file(dir.path.string());
  ASSERT_FALSE(directory.ok());
  EXPECT_NE(directory.error().message().find("not a regular file"), std::string::npos);
}

// The two files hold the same token and differ in mode alone, so the second row's refusal can only
// come from the permissions.
TEST(ApiTokenFileTest, TheCommandLineTakesTheTokenFromTheFile) {
  TokenDir dir;
  const std::string good = dir.file("good", "hunter2hunter2\n", 0600);
  const std::string open = dir.file("open", "hunter2hunter2\n", 0644);
  struct Case {
    std::vector<const char*> args;
    int status;
    const char* message;
  };
  const Case cases[] = {
      {{"--api-bind", "0.0.0.0:9100", "--api-token-file", good.c_str()}, 0, ""},
      {{"--api-bind", "0.0.0.0:9100", "--api-token-file", open.c_str()}, 2, "can be read by others"},
      {{"--api-token-file", good.c_str()}, 2, "--api-token-file needs --api-bind"},
      {{"--api-bind", "127.0.0.1:9100", "--api-token-file", good.c_str(), "--api-token", "x"}, 2, "exclusive"},
      {{"--api-bind", "0.0.0.0:9100"}, 2, "--api-token-file PATH"},
  };
  for (const Case& c : cases) {
    std::vector<const char*> argv{"corvane-gpu-miner"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    RecordingConsole console;
    const ParseOutcome parsed = parse_command_line(static_cast<int>(argv.size()), argv.data(), console);
    std::string err;
    // The message may be spread over several error lines, so they are joined before the search.
    for (const auto& text : console.texts(Stream::Err)) err += text;
    EXPECT_EQ(parsed.exit_status, c.status) << err;
    // Searching for "" gives position 0, so the row that succeeds passes here whatever was
    // printed.
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
    EXPECT_EQ(err.find("hunter2"), std::string::npos) << err;
    if (c.status == 0) {
      ASSERT_TRUE(parsed.line.has_value());
      EXPECT_EQ(parsed.line->api_token, "hunter2hunter2");
    }
  }
}

// The port comes from the second argument, so a bind to port 0 shows the one really in use, here
// 41234. An address with colons, such as ::1, is put in brackets to keep them apart from the
// port's.
TEST(ApiListeningLineTest, NamesTheAddressAndThePortTheServerGot) {
  EXPECT_EQ(api_listening_line({"127.0.0.1", 0}, 41234), "stats API listening on http://127.0.0.1:41234");
  EXPECT_EQ(api_listening_line({"::1", 9100}, 9100), "stats API listening on http://[::1]:9100");
  EXPECT_EQ(api_listening_line({"localhost", 9100}, 9100), "stats API listening on http://localhost:9100");
}

}  // namespace
}  // namespace miner::test
