// trulmet: the worker service. It starts through the framework's bootstrapper, serves gRPC and metrics, and
// runs until a shutdown signal; its own parts join it as they are built.
#include <chrono>
#include <cstdio>

#include "framework/cx_boot/bootstrapper.h"
#include "lister/pkg/utils/applog.h"

int main(int argc, char** argv) {
  cx_boot::Bootstrapper boot;
  boot.SetDescription("trulmet: the worker of the migration data plane. It pulls frags from the lister, copies their files into\nvabo, verifies each copy and reports the results.");
  boot.RegisterAppContext(argc, argv);
  lister::utils::SetAppLogger(cx_boot::AppCtx().appLogger);
  auto quit = boot.Bootstrap();
  std::printf("trulmet started: gRPC port %d\n", boot.BoundGRPCPort());
  std::fflush(stdout);
  quit(std::chrono::seconds(2));
}
