/*
 * Signs registry requests by hashing a "#"-joined text that ends in the app token, then places the
 * result in headers or in the message itself. The three calculate functions differ only in the
 * text they build and share Make for the digest. The unary and stream entry points stop when the
 * app id is empty, turn the given time into seconds once, and choose the signed form from the
 * message type. Monitor messages are reached by field name through protobuf reflection, so their
 * generated classes are not needed here.
 */
#include "vestrel/pkg/grpcclient/authority.h"

#include <openssl/evp.h>

#include <chrono>
#include <optional>

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "v1/model/client.pb.h"
#include "v1/model/request.pb.h"
#include "v1/model/service.pb.h"

namespace vestrel::grpcclient {

namespace {

namespace pb = google::protobuf;

// Null when the message type has no field of that name; callers test for it before any reflection
// call. The descriptor belongs to protobuf and is not freed.
const pb::FieldDescriptor* Field(const pb::Message& m, std::string_view name) {
  return m.GetDescriptor()->FindFieldByName(std::string(name));
}

// The text of a plain or wrapped text field; empty for any other field.
std::string TextOf(const pb::Message& m, std::string_view name) {
  const pb::FieldDescriptor* f = Field(m, name);
  // Repeated fields are ruled out first because the singular reflection getters used below abort
  // on them.
  if (f == nullptr || f->is_repeated()) return {};
  const pb::Reflection* r = m.GetReflection();
  if (f->type() == pb::FieldDescriptor::TYPE_STRING) return r->GetString(m, f);
  if (f->type() == pb::FieldDescriptor::TYPE_MESSAGE && f->message_type()->full_name() == "google.protobuf.StringValue") {
    // An unset wrapper and a wrapper holding "" both read as empty text.
    if (!r->HasField(m, f)) return {};
    const pb::Message& w = r->GetMessage(m, f);
    const pb::FieldDescriptor* value = Field(w, "value");
    return value != nullptr ? w.GetReflection()->GetString(w, value) : std::string();
  }
  return {};
}

// name() is the short type name without its package, so an SDKConfig of any package matches.
bool IsSDKConfig(const pb::Message& m) { return m.GetDescriptor()->name() == "SDKConfig"; }

// The uid of an SDKConfig's token, empty without one.
std::string TokenUid(const pb::Message& m) {
  const pb::FieldDescriptor* f = Field(m, "token");
  if (f == nullptr || f->type() != pb::FieldDescriptor::TYPE_MESSAGE || f->is_repeated()) return {};
  if (!m.GetReflection()->HasField(m, f)) return {};
  return TextOf(m.GetReflection()->GetMessage(m, f), "uid");
}

// Skips a missing or non-string field, since SetString would abort on a field of another type.
void SetIfPresent(pb::Message& m, std::string_view name, const std::string& text) {
  if (const pb::FieldDescriptor* f = Field(m, name); f && f->type() == pb::FieldDescriptor::TYPE_STRING && !f->is_repeated()) {
    m.GetReflection()->SetString(&m, f, text);
  }
}

// Fills the monitor signature message of `m` ({app_id, id, signature, timestamp}).
void SetMonitorSignature(const AuthorityKey& key, pb::Message& m, const std::string& id, int64_t ts) {
  const pb::FieldDescriptor* f = Field(m, "signature");
  if (f == nullptr || f->type() != pb::FieldDescriptor::TYPE_MESSAGE || f->is_repeated()) return;
  // MutableMessage creates the submessage when it is unset, so the signature counts as present
  // from here on, even for an empty id.
  pb::Message* sig = m.GetReflection()->MutableMessage(&m, f);
  const AuthorityData data = calculateMonitorAuthorityData(key, id, ts);
  SetIfPresent(*sig, "app_id", data.AppId);
  SetIfPresent(*sig, "id", id);
  SetIfPresent(*sig, "signature", data.Signature);
  // SetInt64 requires exactly this C++ type, so a timestamp field of another type is left alone.
  if (const pb::FieldDescriptor* t = Field(*sig, "timestamp"); t && t->cpp_type() == pb::FieldDescriptor::CPPTYPE_INT64) {
    sig->GetReflection()->SetInt64(sig, t, ts);
  }
}

// `ts` must be the number already formatted into `text`: the receiver can only rebuild the hash
// from the timestamp sent along.
AuthorityData Make(const AuthorityKey& key, int64_t ts, const std::string& text) {
  return AuthorityData{key.AppId, ts, Sha256Hex(text)};
}

}  // namespace

std::string Sha256Hex(std::string_view text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // EVP_Digest returns 1 on success; otherwise the result is an empty string instead of 64 digits.
  if (EVP_Digest(text.data(), text.size(), md, &len, EVP_sha256(), nullptr) != 1) return {};
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(static_cast<size_t>(len) * 2, '0');
  for (unsigned int i = 0; i < len; ++i) {
    // High half first: byte 0x6a becomes '6' then 'a'.
    out[2 * i] = kDigits[md[i] >> 4];
    out[2 * i + 1] = kDigits[md[i] & 0x0f];
  }
  return out;
}

int64_t UnixSeconds(cx_common::WallTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

AuthorityData calculateAuthorityData(const AuthorityKey& key, std::string_view method, std::string_view service,
                                     std::string_view ns, int64_t timestamp) {
  // An empty namespace keeps its separators, so the parts stay in position: "/m#svc##5#tok".
  return Make(key, timestamp, fmt::format("{}#{}#{}#{}#{}", method, service, ns, timestamp, key.AppToken));
}

AuthorityData calculateClientAuthorityData(const AuthorityKey& key, std::string_view method, std::string_view host,
                                           int64_t timestamp) {
  return Make(key, timestamp, fmt::format("{}#{}#{}#{}", method, host, timestamp, key.AppToken));
}

AuthorityData calculateMonitorAuthorityData(const AuthorityKey& key, std::string_view id, int64_t timestamp) {
  return Make(key, timestamp, fmt::format("{}#{}#{}", id, timestamp, key.AppToken));
}

const std::set<std::string, std::less<>>& monitorApiSet() {
  // Built once, on first use. The transparent std::less<> lets a string_view be looked up without
  // making a std::string.
  static const std::set<std::string, std::less<>> set{
      "/v1.GrpcAPI/CollectSDKConfiguration", "/v1.GrpcAPI/CollectSDKAPIStatistics",
      "/v1.GrpcAPI/CollectServiceStatistics", "/v1.GrpcAPI/CollectSDKCache",
      "/v1.GrpcAPI/CollectCircuitBreak",      "/v1.GrpcAPI/CollectRateLimitRecord",
      "/v1.GrpcAPI/CollectRouteRecord",
  };
  return set;
}

Headers UnaryAddAuthority(const AuthorityKey& key, std::string_view method, pb::Message& request,
                          cx_common::WallTime now) {
  if (key.AppId.empty()) return {};
  const int64_t ts = UnixSeconds(now);
  std::optional<AuthorityData> data;
  if (const auto* inst = dynamic_cast<const api::v1::model::Instance*>(&request)) {
    data = calculateAuthorityData(key, method, inst->service().value(), inst->namespace_().value(), ts);
  } else if (const auto* client = dynamic_cast<const api::v1::model::Client*>(&request)) {
    data = calculateClientAuthorityData(key, method, client->host().value(), ts);
  } else if (IsSDKConfig(request)) {
    // The monitor form signs the token uid, not the method, and travels inside the request, hence
    // the empty header list.
    SetMonitorSignature(key, request, TokenUid(request), ts);
    return {};
  }
  if (!data) return {};
  return {{"app-id", data->AppId}, {"timestamp", std::to_string(data->Timestamp)}, {"signature", data->Signature}};
}

void StreamAddAuthority(const AuthorityKey& key, std::string_view method, pb::Message& message,
                        cx_common::WallTime now) {
  if (key.AppId.empty()) return;
  const int64_t ts = UnixSeconds(now);
  // Tested before the monitor set, so a DiscoverRequest is signed whatever path `method` names.
  if (auto* req = dynamic_cast<api::v1::model::DiscoverRequest*>(&message)) {
    const AuthorityData data =
        calculateAuthorityData(key, method, req->service().name().value(), req->service().namespace_().value(), ts);
    auto* sig = req->mutable_signature();
    sig->set_app_id(data.AppId);
    sig->set_signature(data.Signature);
    sig->set_timestamp(data.Timestamp);
    return;
  }
  if (!monitorApiSet().contains(method)) return;
  // An SDKConfig is identified by its token's uid; other monitor messages by their own "id", plain
  // or wrapped.
  const std::string id = IsSDKConfig(message) ? TokenUid(message) : TextOf(message, "id");
  SetMonitorSignature(key, message, id, ts);
}

}  // namespace vestrel::grpcclient
