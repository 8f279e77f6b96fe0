// What the lister's result benchmarks share: the control plane answering every report at once
// and in process (what is measured is the lister's own work, not a network round trip), and the
// in-process vabo stand-in on loopback behind the lister's default vabo client.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "lister/internal/service/apicall/apicall.h"
#include "lister/pkg/defaultVaboClient/default_vabo_client.h"
#include "testing/support/to_peer_testing.h"
#include "testing/vabo/standin.h"

namespace bench {

class AcceptingApi final : public lister::service::apicall::ApiCallIf {
 public:
  cx_common::Result<std::shared_ptr<lister::service::apicall::dravo::DescribeAccountInfoResp>> DescribeAccountInfo() override {
    return cx_common::Fail("not used");
  }
  cx_common::Result<std::shared_ptr<lister::service::apicall::dravo::DescribeTmpSecretResp>> DescribeTmpSecret(
      const std::string&) override {
    return cx_common::Fail("not used");
  }
  cx_common::Result<int32_t> GetStatus(const std::string&) override { return 0; }
  cx_common::Result<std::optional<lister::service::apicall::dravo::JobInfo>> GetTask(const std::string&) override {
    return std::nullopt;
  }
  cx_common::Status ReportJobScanInfo(const std::string&, int64_t, int64_t) override { return cx_common::Ok(); }
  cx_common::Status ReportJobSliceInfo(const std::string&, const std::string&, int64_t, int64_t, int64_t) override {
    return cx_common::Ok();
  }
  cx_common::Status ReportJobStopReason(const std::string&, const std::string&) override { return cx_common::Ok(); }
  bool ReportTaskProgress(lister::service::models::task::Task&, const cx_logger::Logger&) override { return true; }
  bool ReportTaskResultUploadState(const std::string&, const std::string&) override { return true; }
  cx_common::Result<bool> ReportTaskState(const std::string&, const std::string&) override { return true; }
};

inline constexpr char kVaboId[] = "AKIDbench";
inline constexpr char kVaboKey[] = "bench-secret-key";

// The stand-in and the default vabo client on it. Null server: `error` says why.
struct VaboPeer {
  std::unique_ptr<testing_vabo::Server> server;
  trelkit::ClientPtr client;
  lister::defaultVaboClient::Settings settings;
  std::string error;
};
inline VaboPeer StartVabo() {
  VaboPeer out;
  testing_vabo::Options o;
  o.credentials = {{kVaboId, kVaboKey}};
  auto server = testing_vabo::Server::Start(o);
  if (!server) {
    out.error = server.error().Text();
    return out;
  }
  auto& s = out.settings;
  s.host = "dravo.test.local";  // a test host: no account look-up
  s.region = "ap-guangzhou";
  s.bucket = "bench-1250000000";
  s.secretId = kVaboId;
  s.secretKey = kVaboKey;
  lister::defaultVaboClient::Deps d;
  d.transport = std::make_shared<testing_support::ToPeer>((*server)->Endpoint());
  lister::defaultVaboClient::Init(s, d);
  out.client = lister::defaultVaboClient::GetClient();
  out.server = std::move(*server);
  return out;
}

}  // namespace bench
