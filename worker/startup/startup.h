// The pieces of trulmet's start-up that are more than a call: the worker's metric families, the
// periodic memory release, and the seams where the service layer joins the start-up. The fatal
// end of the process and the profiling server are both programs' (cmd/common/startup.h).
#pragma once

#include <cstdint>
#include <string>
#include <thread>

#include "framework/cx_common/clock.h"
#include "framework/cx_common/context.h"
#include "framework/cx_common/error.h"
#include "framework/cx_logger/logger.h"
#include "worker/conf/conf.h"

namespace cx_boot {
class GrpcRegistrar;
}

namespace worker::startup {

// The worker's families (no samples: nothing feeds them yet); a family registered already stays.
void RegisterWorkerMetrics();

// Every `minutes` minutes logs "memGC" and hands the free heap back to the system, until `ctx`
// ends; returns at once for 0 or less.
void startMemGC(int64_t minutes, const cx_logger::Logger& log, const cx_common::ContextPtr& ctx,
                cx_common::ClockPtr clock = nullptr);

// ---- seams the service layer fills ------------------------------------------------------------

// Puts WorkerService on the framework's gRPC server; until the service layer exists nothing is
// registered beyond the framework's own services.
void RegisterWorkerService(cx_boot::GrpcRegistrar& registrar);
// Route-service addressing of the process (the older registry client's loggers switched off
// first, whether `Open` or not). The error's text is the start-up's fatal message.
cx_common::Status InitRuvo(const conf::RuvoConfig& conf, const cx_logger::Logger& log);
// Shutdown, once the servers have stopped: the registry clients the worker made for itself (the
// route service's and the internal storage client's) are destroyed and their threads joined. The
// registration's own client is the bootstrapper's to end.
void CloseRegistryClients();
// The service layer's start over the real pieces of each job (the SrcService downloaders, the
// storage uploader, the transfer pipeline): dials the lister, starts its loops; returns once it is up.
cx_common::Status InitServiceLayer(const conf::workerConfig& conf, const cx_logger::Logger& log);

}  // namespace worker::startup
