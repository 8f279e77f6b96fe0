/*
 * Settles which bucket and region the lister uses and keeps two ready-made storage clients for it.
 * Init stores the settings and dependencies, picks the region and bucket, and builds both clients;
 * UpdateVabo later obtains a job's credentials through getTmpSecret and swaps in a new default
 * client on the same bucket. Clients are built outside the mutex and only the pointers are
 * exchanged under it. The settings, dependencies, region and bucket are read without a lock, which
 * is why Init has to finish before anything else here is called.
 */
#include "lister/pkg/defaultVaboClient/default_vabo_client.h"

#include <mutex>
#include <thread>

#include "framework/cx_common/retry.h"
#include "framework/cx_common/stacktrace.h"
#include "framework/cx_config/convert.h"
#include "framework/cx_config/cx_config.h"
#include "framework/fennic/curl_transport.h"
#include "framework/fennic/local_endpoint.h"
#include "lister/tools/aesTool/aes_tool.h"
#include "trelkit/auth.h"
#include "trelkit/hosts.h"

namespace lister::defaultVaboClient {

using cx_logger::String;

namespace {

constexpr std::chrono::seconds kAccountRetryPause{2};

// Written by Init only (before any other use), read afterwards.
Settings gSettings;
// A transport stored here goes under both clients and each later replacement, and stays referenced
// until another Init overwrites it.
Deps gDeps;
std::string gRegion;
std::string gBucket;
// Used only to form the default bucket's name.
int64_t gAppId = 0;

std::mutex mu;  // guards the two clients
trelkit::ClientPtr defaultVaboClient;
trelkit::ClientPtr vaboClientEx;

std::string Text(const std::string& key) { return cx_config::ToText(cx_config::Get(key)); }
// Empty text, text that does not begin with a number and values out of range give 0. Parsing stops
// at the first non-digit, so "12ab" gives 12. An unreadable listerInfo.Mode thus counts as 0,
// inner mode.
int64_t Int(const std::string& key) {
  const std::string t = Text(key);
  try {
    return t.empty() ? 0 : std::stoll(t);
  } catch (const std::exception&) {
    return 0;
  }
}

}  // namespace

Settings SettingsFromConfig() {
  Settings s;
  s.host = Text("quenlor_cloud.Host");
  s.region = Text("quenlor_cloud.Region");
  s.bucket = Text("quenlor_cloud.Bucket");
  s.secretId = Text("quenlor_cloud.SecretId");
  s.secretKey = Text("quenlor_cloud.SecretKey");
  s.mode = static_cast<int>(Int("listerInfo.Mode"));
  s.useAccelerateDomain = cx_config::ToBool(cx_config::Get("global_conf.UseAccelerateDomain"));
  s.useInternalDomain = cx_config::ToBool(cx_config::Get("global_conf.UseInternalDomain"));
  s.exRegion = Text("vabo_conf_ex.Region");
  s.exBucket = Text("vabo_conf_ex.Bucket");
  s.exSecretId = Text("vabo_conf_ex.SecretId");
  s.exSecretKey = Text("vabo_conf_ex.SecretKey");
  s.internationalAppId = Int("defaultVabo.InternationalAppId");
  s.domesticAppId = Int("defaultVabo.DomesticAppId");
  s.testAppId = Int("defaultVabo.TestAppId");
  s.internationalRegion = Text("defaultVabo.InternationalRegion");
  s.domesticRegion = Text("defaultVabo.DomesticRegion");
  s.endpoint = Text("defaultVabo.Endpoint");
  return s;
}

std::string BucketURLFor(const std::string& region, const std::string& bucket, bool useInternalDomain) {
  if (useInternalDomain) {
    return "http://" + bucket + "." + std::string(trelkit::kInternalStorageLabel) + "." + region + "." +
           std::string(trelkit::kNewerDomain);
  }
  return trelkit::BucketURLText("https", bucket, region);
}

// Does not check the credentials: empty ones still give a client, whose requests the storage
// service then has to judge.
trelkit::ClientPtr newVaboClient(const std::string& region, const std::string& bucket, const TmpSecret& secret) {
  trelkit::BaseURL base;
  // A URL that does not parse leaves the client without a bucket endpoint: its requests fail.
  if (auto u = trelkit::Url::Parse(BucketURLFor(region, bucket, gSettings.useInternalDomain))) base.BucketURL = *u;
  fennic::TransportPtr inner = gDeps.transport;
  // Without a shared transport each call makes a new connection pool, so a client installed by
  // UpdateVabo starts with no open connections.
  if (!inner) {
    fennic::CurlOptions co;
    co.max_idle_conns = 1000;
    co.max_idle_conns_per_host = 1000;
    co.proxy_from_environment = false;
    inner = fennic::NewCurlTransport(co);
  }
  trelkit::HttpClient http;
  // The credentials are fixed in the signer when it is made, so new credentials need a new client
  // and cannot be set on an existing one.
  http.Transport = std::make_shared<trelkit::AuthorizationTransport>(secret.secretId, secret.secretKey,
                                                                     secret.sessionToken, std::move(inner));
  return trelkit::NewClient(base, std::move(http));
}

cx_common::Status getTmpSecret(const std::string& jobId, TmpSecret& out) {
  // Cleared first, so that nothing from an earlier call survives in a partly filled result.
  out = {};
  const Settings& s = gSettings;
  // The configured keys are used in inner mode, or in outer mode when region and bucket are both
  // set. With mode 1, a region and no bucket, the control plane is asked.
  if (s.mode == 0 || (!s.region.empty() && !s.bucket.empty())) {
    out.secretId = s.secretId;
    out.secretKey = s.secretKey;
    return cx_common::Ok();
  }
  const cx_logger::Logger& logger = gDeps.logger;
  // Succeeds with empty credentials. Init relies on this to build the first client before any job
  // is known.
  if (jobId.empty()) {
    logger.Warn("outer mode and task is empty, please wait");
    return cx_common::Ok();
  }
  if (!gDeps.api) return cx_common::Fail("no control-plane client");
  auto resp = gDeps.api->DescribeTmpSecret(jobId);
  if (!resp) {
    logger.Error("DescribeTmpSecret Error", {cx_logger::ErrorField(resp.error())});
    return cx_common::Fail(resp.error());
  }
  service::models::dravo::TmpSecretResult r;
  if (*resp && (*resp)->Response) r = *(*resp)->Response;
  const std::string reqId = r.RequestId.value_or("");
  logger.Info("GetFederationToken", {String("ReqId", reqId), String("stsToken.TmpSecretId", r.TmpSecretId),
                                     String("stsToken.TmpSecretKey", r.TmpSecretKey),
                                     String("stsToken.SessionToken", r.SessionToken)});
  // Each row ties an enciphered field to its destination by reference, so the loop decrypts
  // straight into out, id first. If the key fails, out holds the id, and key and token stay empty.
  struct Item {
    const std::string& enc;
    std::string& clear;
    const char* key;
  } items[] = {{r.TmpSecretId, out.secretId, "stsToken.TmpSecretId"},
               {r.TmpSecretKey, out.secretKey, "stsToken.TmpSecretKey"},
               {r.SessionToken, out.sessionToken, "stsToken.TmpSessionToken"}};
  for (Item& it : items) {
    auto clear = tools::aesTool::DecryptSecret(it.enc);
    if (!clear) {
      logger.Error("DecryptSecretError",
                   {String("ReqId", reqId), String(it.key, it.enc), cx_logger::ErrorField(clear.error())});
      return cx_common::Fail(clear.error());
    }
    it.clear = std::move(*clear);
  }
  return cx_common::Ok();
}

void Init(Settings settings, Deps deps) {
  // Stored before anything else because getTmpSecret and newVaboClient read these globals and not
  // Init's parameters.
  gSettings = std::move(settings);
  gDeps = std::move(deps);
  gDeps.clock = cx_common::OrSystemClock(std::move(gDeps.clock));
  const Settings& s = gSettings;
  const cx_logger::Logger& logger = gDeps.logger;
  // A transport supplied by the caller takes precedence, and the configured endpoint is then not
  // looked at. A refused endpoint leaves the transport null, so the clients go to their real
  // addresses.
  if (!s.endpoint.empty() && !gDeps.transport) {
    auto to = fennic::NewLocalEndpointTransport(s.endpoint);
    if (to) {
      gDeps.transport = *to;
      logger.Info("default vabo clients sent to a local endpoint",
                  {cx_logger::String("endpoint", *fennic::LocalEndpoint(s.endpoint))});
    } else {
      logger.Error("defaultVabo.Endpoint ignored", {cx_logger::ErrorField(to.error())});
    }
  }

  // The test-host branch below sets no region; without this, a second Init would keep the region
  // of the first.
  gRegion.clear();
  // The text "test" anywhere in the host skips the account query, as in dravo.test.local.
  if (s.host.find("test") == std::string::npos) {
    // Asked kAccountRetryPause apart until it answers.
    using AccountInfo = std::shared_ptr<service::models::dravo::DescribeAccountInfoResp>;
    auto answered = cx_common::Retry(
        cx_common::Background(), *gDeps.clock, cx_common::RetryPolicy::Fixed(0, kAccountRetryPause),
        [&](int) -> cx_common::Result<AccountInfo> {
          // A missing control-plane client counts as a failed attempt and is retried like any
          // other, so a host without "test" needs deps.api to be set.
          auto r = gDeps.api ? gDeps.api->DescribeAccountInfo()
                             : cx_common::Result<AccountInfo>(cx_common::Fail("no control-plane client"));
          if (!r) logger.Error("init Account fail", {cx_logger::ErrorField(r.error())});
          return r;
        });
    const AccountInfo info = answered ? *answered : nullptr;
    // Any area other than 0 is international, 2 as well as 1. An answer without a Response is
    // treated as domestic.
    if (info && info->Response && info->Response->AccountArea != 0) {
      gAppId = s.internationalAppId;
      gRegion = s.internationalRegion;
    } else {
      gAppId = s.domesticAppId;
      gRegion = s.domesticRegion;
    }
  } else {
    gAppId = s.testAppId;
  }
  // Replaces the area's region but leaves the bucket name alone, since that depends on the account
  // id.
  if (s.useAccelerateDomain) gRegion = "accelerate";
  gBucket = "migrate-" + std::to_string(gAppId);
  // Comes last, so a configured pair wins over both the area and acceleration. Both must be set: a
  // region alone changes nothing.
  if (!s.region.empty() && !s.bucket.empty()) {
    gRegion = s.region;
    gBucket = s.bucket;
  }

  TmpSecret secret;
  (void)getTmpSecret("", secret);  // the empty job id never asks, so never fails
  if (secret.secretId.empty()) logger.Info("outer mode and task is empty, return");
  // Both clients are complete before the lock is taken, so a concurrent reader waits only for the
  // exchange of pointers.
  auto def = newVaboClient(gRegion, gBucket, secret);
  // This client has its own long-term keys and no session token, and UpdateVabo never replaces it.
  auto ex = newVaboClient(s.exRegion, s.exBucket, TmpSecret{s.exSecretId, s.exSecretKey, ""});
  std::lock_guard lock(mu);
  defaultVaboClient = std::move(def);
  vaboClientEx = std::move(ex);
}

trelkit::ClientPtr GetClient() {
  std::lock_guard lock(mu);
  // Returns a copy of the shared pointer, so the caller's client stays alive after a later swap.
  return defaultVaboClient;
}

trelkit::ClientPtr GetClientEx() {
  std::lock_guard lock(mu);
  return vaboClientEx;
}

std::string DefaultBucket() { return gBucket; }
std::string DefaultRegion() { return gRegion; }

void UpdateVabo(const std::string& jobId) {
  const cx_logger::Logger& logger = gDeps.logger;
  // Exceptions are logged here and do not reach the calling task. The swap is the last step, so a
  // throw before it leaves the current client in place.
  try {
    TmpSecret secret;
    if (auto st = getTmpSecret(jobId, secret); !st) {
      logger.Error("getTmpSecret error this turn", {cx_logger::ErrorField(st.error())});
      return;
    }
    // Only the credentials change; region and bucket remain those chosen by Init. In inner mode
    // this produces a new client with the same keys.
    auto next = newVaboClient(gRegion, gBucket, secret);
    std::lock_guard lock(mu);
    defaultVaboClient = std::move(next);
  } catch (const std::exception& e) {
    logger.Error("defaultVabo Update panic",
                 {String("error", e.what()), cx_logger::Strings("stack", cx_common::FormatStack(cx_common::CurrentStack()))});
  } catch (...) {
    logger.Error("defaultVabo Update panic", {String("error", "unknown exception"),
                                              cx_logger::Strings("stack", cx_common::FormatStack(cx_common::CurrentStack()))});
  }
}

}  // namespace lister::defaultVaboClient
