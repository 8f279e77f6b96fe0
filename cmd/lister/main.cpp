// kevrane: the lister service. It starts through the framework's bootstrapper, serves gRPC and metrics, and
// runs until a shutdown signal; its own parts join it as they are built.
#include <chrono>
#include <cstdio>

#include "framework/cx_boot/bootstrapper.h"
#include "lister/pkg/utils/applog.h"

int main(int argc, char** argv) {
  cx_boot::Bootstrapper boot;
  boot.SetDescription("kevrane: the lister of the migration data plane. It takes migration jobs from the control plane, lists their\nsources, cuts the listings into frags and hands them to workers over gRPC.");
  boot.RegisterAppContext(argc, argv);
  lister::utils::SetAppLogger(cx_boot::AppCtx().appLogger);
  auto quit = boot.Bootstrap();
  std::printf("kevrane started: gRPC port %d\n", boot.BoundGRPCPort());
  std::fflush(stdout);
  quit(std::chrono::seconds(2));
}
