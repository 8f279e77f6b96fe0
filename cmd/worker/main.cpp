// trulmet: the worker service. It loads its configuration and runs until a shutdown signal; the
// transfer pipeline and its servers join it as they are built.
#include <cstdio>

#include "framework/cx_boot/process.h"
#include "framework/cx_boot/settings.h"

int main(int argc, char** argv) {
  cx_boot::LoadConfigurationOrExit(argc, argv);
  std::printf("trulmet started: application %s, gRPC port %s\n", cx_boot::GetApplicationName().c_str(),
              cx_boot::GetGRPCPort().c_str());
  std::fflush(stdout);
  int signo = cx_boot::WaitForShutdownSignal();
  std::printf("trulmet stopped on signal %d\n", signo);
  return 0;
}
