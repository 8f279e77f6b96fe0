// A small service on the framework for the start-up and shutdown tests: it registers two named
// quitters (the first waits for the file named by CX_DEMO_RELEASE, so that a test can look at
// the process while quitters run) and drains for CX_DEMO_DRAIN_MS milliseconds.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "framework/cx_boot/bootstrapper.h"

int main(int argc, char** argv) {
  cx_boot::Bootstrapper boot;
  boot.RegisterAppContext(argc, argv);
  boot.RegisterQuitter("demo quitter", [] {
    std::fprintf(stdout, "demo quitter running\n");
    std::fflush(stdout);
    const char* release = std::getenv("CX_DEMO_RELEASE");
    for (int i = 0; release != nullptr && i < 3000 && access(release, F_OK) != 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  boot.RegisterQuitter("demo quitter", [] { std::fprintf(stdout, "second registration of a name must not run\n"); });
  boot.RegisterQuitter("second quitter", [] {
    std::fprintf(stdout, "second quitter running\n");
    std::fflush(stdout);
  });
  auto quit = boot.Bootstrap();
  std::fprintf(stdout, "bootstrapped grpc=%d\n", boot.BoundGRPCPort());
  std::fflush(stdout);
  const char* drain = std::getenv("CX_DEMO_DRAIN_MS");
  quit(std::chrono::milliseconds(drain ? std::atoi(drain) : 100));
}
