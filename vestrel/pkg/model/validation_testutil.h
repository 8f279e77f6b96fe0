// Test support: a validation's outcome read back as plain values (code, detail, the collected
// messages), so that tables of cases compare whole outcomes.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "framework/cx_common/error.h"
#include "vestrel/pkg/model/collected_error.h"
#include "vestrel/pkg/model/error.h"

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
inline Outcome Fails(std::string detail, std::vector<std::string> messages = {}) {
  Outcome o;
  o.ok = false;
  o.code = ErrCodeAPIInvalidArgument;
  o.detail = std::move(detail);
  o.hasCause = !messages.empty();
  o.messages = std::move(messages);
  return o;
}

inline std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  if (o.ok) return os << "passes";
  os << "fails code=" << (o.code ? std::to_string(*o.code) : "none") << " detail=\"" << o.detail << "\" cause=" << o.hasCause
     << " messages=[";
  for (const auto& m : o.messages) os << "\"" << m << "\" ";
  return os << "]";
}

}  // namespace vestrel::model::testutil
