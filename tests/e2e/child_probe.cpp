// Stand-in for a per-GPU miner instance. It records how it was started in $PROBE_DIR/<pid>:
//   pid <pid>
//   arg <each argument>
//   env <each NAME=value>
// then prints "probe card <CUDA_VISIBLE_DEVICES> ready" on standard output and waits.
// SIGINT or SIGTERM ends it after appending "signal <n>" to the record. It ends by itself
// after a minute, so a probe that was left behind does not linger.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>

extern char** environ;

namespace {

int g_record = -1;

void on_signal(int sig) {
  char text[16] = "signal ";
  std::size_t n = 7;
  if (sig >= 10) text[n++] = static_cast<char>('0' + sig / 10);
  text[n++] = static_cast<char>('0' + sig % 10);
  text[n++] = '\n';
  ssize_t ignored = write(g_record, text, n);
  (void)ignored;
  _exit(0);
}

void write_text(int fd, const std::string& text) {
  std::string_view rest = text;
  while (!rest.empty()) {
    const ssize_t n = write(fd, rest.data(), rest.size());
    if (n <= 0) std::exit(3);
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

int main(int argc, char** argv) {
  alarm(60);
  const char* dir = std::getenv("PROBE_DIR");
  if (!dir) return 2;
  const std::string pid = std::to_string(getpid());
  g_record = open((std::string(dir) + "/" + pid).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND, 0644);
  if (g_record < 0) return 2;

  struct sigaction action {};
  action.sa_handler = on_signal;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  std::string record = "pid " + pid + "\n";
  for (int i = 1; i < argc; ++i) record += std::string("arg ") + argv[i] + "\n";
  for (char** e = environ; *e; ++e) record += std::string("env ") + *e + "\n";
  write_text(g_record, record);

  const char* card = std::getenv("CUDA_VISIBLE_DEVICES");
  write_text(STDOUT_FILENO, std::string("probe card ") + (card ? card : "?") + " ready\n");
  for (;;) pause();
}
