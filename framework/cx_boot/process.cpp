#include "framework/cx_boot/process.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "framework/cx_boot/flags.h"
#include "framework/cx_config/cx_config.h"

namespace cx_boot {
namespace {

int g_signalPipe[2] = {-1, -1};

void OnSignal(int signo) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(signo);
  [[maybe_unused]] auto n = write(g_signalPipe[1], &b, 1);
  errno = saved;
}

}  // namespace

cx_common::Result<std::string> RootPath(const std::string& argv0) {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::absolute(argv0, ec);
  if (ec) return cx_common::Fail("failed to get current directory, shutting down...");
  std::string dir = exe.lexically_normal().parent_path().string();
  size_t slash = dir.rfind('/');
  return slash == std::string::npos ? std::string() : dir.substr(0, slash);
}

void LoadConfigurationOrExit(int argc, char** argv) {
  std::string program = argc > 0 ? argv[0] : "service";
  FlagSet flags = ServiceFlags(program);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  switch (flags.Parse(args)) {
    case FlagSet::Outcome::Help:
      std::fputs(flags.Usage().c_str(), stderr);
      std::exit(0);
    case FlagSet::Outcome::Error:
      std::fprintf(stderr, "%s\n%s", flags.Message().c_str(), flags.Usage().c_str());
      std::exit(2);
    case FlagSet::Outcome::Ok:
      break;
  }
  cx_common::Status st;
  if (const std::string& path = flags.Get("config"); !path.empty()) {
    st = cx_config::InitConfigCXWithFullPath(path);
  } else {
    auto root = RootPath(program);
    if (!root) {
      std::fprintf(stderr, "FATAL %s\n", root.error().Text().c_str());
      std::exit(1);
    }
    st = cx_config::InitConfigCX(*root);
  }
  if (!st) {
    std::fprintf(stderr, "FATAL %s\n", st.error().Text().c_str());
    std::exit(1);
  }
}

int WaitForShutdownSignal() {
  if (g_signalPipe[0] < 0 && pipe2(g_signalPipe, O_CLOEXEC) != 0) return 0;
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int s : {SIGHUP, SIGINT, SIGTERM, SIGQUIT}) sigaction(s, &sa, nullptr);
  for (;;) {
    unsigned char b = 0;
    ssize_t n = read(g_signalPipe[0], &b, 1);
    if (n == 1) return b;
    if (n < 0 && errno == EINTR) continue;
    return 0;
  }
}

}  // namespace cx_boot
