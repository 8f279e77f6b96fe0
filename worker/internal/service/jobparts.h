// What the program builds each job from: the source downloaders of its SrcService table, the
// uploader into the destination bucket and the job's transfer pipeline with its part pool.
// Every piece takes the worker's configuration as it stands when the job is created (the
// configuration is read at start-up, after the table exists) and the process's route-service
// addressing (ruvo::Route(), none while it is off).
//
// PartsOptions only lets a test send every request of these pieces to a stand-in; the program
// uses the defaults.
//
// The functions are safe for concurrent use; the factories they return are too.
#pragma once

#include <optional>

#include "framework/cx_logger/logger.h"
#include "framework/fennic/transport.h"
#include "worker/internal/service/service.h"
#include "worker/pkg/transfer/settings.h"

namespace worker::service {

struct PartsOptions {
  fennic::TransportPtr transport;           // under each signer; null: each piece's own
  // Under the signers of the object store's own pieces only (the uploader, the VABO and
  // InnerVABO downloaders), before `transport`: a local run's road to a stand-in of the store
  // (globalConf LocalVaboEndpoint), which must not take other services' requests.
  fennic::TransportPtr vaboTransport;
  // Under the signers of every other source's downloader, before `transport`: a local run's road
  // to a source stand-in on this host (globalConf LocalSourceEndpoint), which must not take the
  // object store's requests.
  fennic::TransportPtr sourceTransport;
  std::optional<cx_logger::Logger> logger;  // null: the application logger
};

// Registers in `table` every downloader built into this program under its SrcService.
void RegisterDownloaders(DownloaderTable& table, PartsOptions options = {});

// The storage uploader with the worker's destination settings, the route addressing of the
// process and the per-job metrics of the load manager.
UploaderFactory StorageUploader(PartsOptions options = {});

// Makes `deps` build each job's pipeline with transfer::New over `settings`, and tear the job's
// part pool down in the same pool table (settings.pools, else the process's EPManager()), so that
// a later job with the same id gets a fresh pool.
void UsePipeline(Deps& deps, transfer::TransferSettings settings);

}  // namespace worker::service
