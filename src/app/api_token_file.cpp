/*
 * Reads the API token through one descriptor, refusing the file at the first check that fails:
 * type, permissions, size, then content. The checks on the file's metadata come before any byte is
 * read, and the token is trimmed before it is tested for being empty or unprintable.
 */
#include "app/api_token_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/text.h"
#include "util/printable.h"

namespace miner {
namespace {

constexpr std::size_t kMaxTokenFile = 4 * 1024;

std::string octal_mode(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

}  // namespace

Result<std::string> read_api_token_file(std::string_view path) {
  const std::string name(path);
  const std::string shown = "--api-token-file " + printable(name);
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO, so the
  // regular-file test below is reached.
  const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return Error(shown + ": " + std::strerror(errno));
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  // fstat asks about the open descriptor, not the path, so the checks hold for the very file that
  // is read even if the path is replaced meanwhile.
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Error(shown + ": " + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return Error(shown + ": not a regular file");
  // The mask covers every group and other bit: 0640 leaves 040 and is refused, 0600 and 0400 leave
  // 0.
  if ((st.st_mode & 077) != 0)
    return Error(shown + " can be read by others (mode " + octal_mode(st.st_mode) + "): chmod 600 " + printable(name) +
                 " and try again");
  if (st.st_size > static_cast<off_t>(kMaxTokenFile))
    return Error(shown + ": larger than " + std::to_string(kMaxTokenFile) + " bytes");
  // One byte more than the limit, so a file that grew after fstat shows up as 4097 bytes read
  // instead of being cut short silently.
  std::string content(kMaxTokenFile + 1, '\0');
  std::size_t got = 0;
  while (got < content.size()) {
    const ssize_t n = ::read(fd, content.data() + got, content.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error(shown + ": " + std::strerror(errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > kMaxTokenFile) return Error(shown + ": larger than " + std::to_string(kMaxTokenFile) + " bytes");
  content.resize(got);
  const std::string_view token = trim_unicode_whitespace(content);
  if (token.empty()) return Error(shown + ": the file holds no token");
  if (printable(token) != token) return Error(shown + ": the token holds control characters");
  return std::string(token);
}

}  // namespace miner
