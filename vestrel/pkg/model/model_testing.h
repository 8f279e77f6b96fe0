// Test support: a validation's outcome read back as plain values (code, detail, the collected
// messages), so that tables of cases compare whole outcomes; and a small instance record.
#pragma once

#include <atomic>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "framework/cx_common/error.h"
#include "vestrel/pkg/model/collected_error.h"
#include "vestrel/pkg/model/error.h"
#include "vestrel/pkg/model/instance.h"

namespace vestrel::model::testutil {

struct Outcome {
  bool ok = true;
  // Set when the failure is a client error.
  std::optional<ErrCode> code;
  std::string detail;
  bool hasCause = false;
  // The collected messages: of the cause of a client error, or of a bare collected error.
  std::vector<std::string> messages;

  bool operator==(const Outcome&) const = default;
};

inline std::vector<std::string> MessagesOf(const cx_common::Error& e) {
  std::vector<std::string> out;
  if (const CollectedError* c = CollectedError::Of(e)) {
    for (const cx_common::Error& m : c->Errors()) out.push_back(m.Text());
  } else {
    out.push_back(e.Text());
  }
  return out;
}

inline Outcome OutcomeOf(const cx_common::Status& s) {
  Outcome o;
  if (s.has_value()) return o;
  o.ok = false;
  const cx_common::Error& e = s.error();
  if (const SDKError* sdk = AsSDKError(e)) {
    o.code = sdk->ErrorCode();
    o.detail = sdk->ErrorDetail();
    if (const cx_common::Error* cause = sdk->Cause()) {
      o.hasCause = true;
      o.messages = MessagesOf(*cause);
    }
  } else {
    o.messages = MessagesOf(e);
  }
  return o;
}

inline Outcome Passes() { return {}; }
// A client error of that code, with the messages of its cause (none: no cause).
inline Outcome FailsWith(ErrCode code, std::string detail, std::vector<std::string> messages = {}) {
  Outcome o;
  o.ok = false;
  o.code = code;
  o.detail = std::move(detail);
  o.hasCause = !messages.empty();
  o.messages = std::move(messages);
  return o;
}
inline Outcome Fails(std::string detail, std::vector<std::string> messages = {}) {
  return FailsWith(ErrCodeAPIInvalidArgument, std::move(detail), std::move(messages));
}

// An instance record that counts how often its id is read, so a test can tell a list walk from
// a cache hit.
class CountingInstance final : public Instance {
 public:
  explicit CountingInstance(std::string id, std::string host = "10.0.0.1", uint32_t port = 80)
      : id_(std::move(id)), host_(std::move(host)), port_(port) {}

  int IdReads() const { return idReads_.load(); }

  const std::string& GetCampus() const override { return empty_; }
  CircuitBreakerStatusPtr GetCircuitBreakerStatus() const override { return nullptr; }
  int GetDynamicWeight() const override { return 100; }
  const std::string& GetHost() const override { return host_; }
  const std::string& GetIDC() const override { return empty_; }
  const std::string& GetId() const override {
    idReads_.fetch_add(1);
    return id_;
  }
  InstanceKey GetInstanceKey() const override { return {{namespace_, service_}, host_, static_cast<int>(port_)}; }
  const std::string& GetLogicSet() const override { return empty_; }
  const StringMap& GetMetadata() const override { return meta_; }
  const std::string& GetNamespace() const override { return namespace_; }
  OutlierDetectorStatusPtr GetOutlierDetectorStatus() const override { return nullptr; }
  uint32_t GetPort() const override { return port_; }
  uint32_t GetPriority() const override { return 0; }
  const std::string& GetProtocol() const override { return empty_; }
  const std::string& GetRegion() const override { return empty_; }
  const std::string& GetRevision() const override { return empty_; }
  const std::string& GetService() const override { return service_; }
  int GetStaticWeight() const override { return 100; }
  const std::string& GetVersion() const override { return empty_; }
  const std::string& GetVpcId() const override { return empty_; }
  int GetWeight() const override { return 100; }
  const std::string& GetZone() const override { return empty_; }
  bool IsEnableHealthCheck() const override { return false; }
  bool IsHealthy() const override { return true; }
  bool IsIsolated() const override { return false; }
  // Set before the instance is shared.
  void SetMetadata(StringMap meta) { meta_ = std::move(meta); }

 private:
  std::string id_, host_, empty_;
  std::string service_ = "svc", namespace_ = "ns";
  uint32_t port_;
  StringMap meta_;
  mutable std::atomic<int> idReads_{0};
};

inline std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  if (o.ok) return os << "passes";
  os << "fails code=" << (o.code ? std::to_string(*o.code) : "none") << " detail=\"" << o.detail << "\" cause=" << o.hasCause
     << " messages=[";
  for (const auto& m : o.messages) os << "\"" << m << "\" ";
  return os << "]";
}

}  // namespace vestrel::model::testutil
