// The lister's two process-wide storage clients: the default client on the lister's own bucket
// (manifests, URL lists, failed-file lists) and the report-form client. In outer mode the
// default bucket is reached with temporary credentials that the control plane hands out per
// job, so UpdateVabo replaces the default client; holders of an earlier client keep using it.
//
// GetClient, GetClientEx and UpdateVabo are safe to call from any task; one mutex guards the
// two client variables and is held only for the read or the write of one of them. Init runs
// alone at start-up, before any of them.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "framework/cx_common/clock.h"
#include "framework/cx_common/error.h"
#include "framework/cx_logger/logger.h"
#include "framework/fennic/transport.h"
#include "lister/internal/service/apicall/apicall.h"
#include "trelkit/client.h"

namespace lister::defaultVaboClient {

// What Init and the updates read from the configuration.
struct Settings {
  std::string host;       // quenlor_cloud.Host
  std::string region;     // quenlor_cloud.Region
  std::string bucket;     // quenlor_cloud.Bucket
  std::string secretId;   // quenlor_cloud.SecretId
  std::string secretKey;  // quenlor_cloud.SecretKey
  int mode = 0;           // listerInfo.Mode (0: inner mode)
  bool useAccelerateDomain = false;  // global_conf.UseAccelerateDomain
  bool useInternalDomain = false;    // global_conf.UseInternalDomain
  std::string exRegion, exBucket, exSecretId, exSecretKey;  // vabo_conf_ex
  // Deployment values: the accounts that own the default buckets and the areas' regions
  // (defaultVabo.InternationalAppId, .DomesticAppId, .TestAppId, .InternationalRegion,
  // .DomesticRegion).
  int64_t internationalAppId = 0, domesticAppId = 0, testAppId = 0;
  std::string internationalRegion, domesticRegion;
  // defaultVabo.Endpoint: "http://<loopback address>:<port>" sends every request of both clients
  // there instead (the bucket's name stays in the Host header), for a stand-in on this host. Any
  // other value is ignored with an error record.
  std::string endpoint;
};
Settings SettingsFromConfig();

struct Deps {
  std::shared_ptr<service::apicall::ApiCallIf> api;
  cx_logger::Logger logger;             // the application logger
  cx_common::ClockPtr clock = nullptr;  // the retry pauses; null: the system clock
  fennic::TransportPtr transport;       // under every signer; null: a connection pool per client
};

struct TmpSecret {
  std::string secretId, secretKey, sessionToken;
};

// Chooses the default bucket and region and builds both clients. Asks the account area until
// the control plane answers, pausing 2 s after each failure.
void Init(Settings settings, Deps deps);

trelkit::ClientPtr GetClient();
trelkit::ClientPtr GetClientEx();
// Fetches the job's credentials and replaces the default client; on any failure the current
// client stays.
void UpdateVabo(const std::string& jobId);

// The default bucket and region chosen by Init.
std::string DefaultBucket();
std::string DefaultRegion();

// The credentials of a job; on error, the values decrypted before the failure (the rest empty).
cx_common::Status getTmpSecret(const std::string& jobId, TmpSecret& out);
trelkit::ClientPtr newVaboClient(const std::string& region, const std::string& bucket, const TmpSecret& secret);
std::string BucketURLFor(const std::string& region, const std::string& bucket, bool useInternalDomain);

}  // namespace lister::defaultVaboClient
