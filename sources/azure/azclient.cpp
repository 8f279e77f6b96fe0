/*
 * Builds Shared Key credentials, service URLs and escaped blob names, signs requests, and turns
 * failure answers into errors. A request sent through the transport passes from Send to Sign,
 * which fills in the headers that take part in the signature before SignSharedKey computes it, and
 * only then reaches the inner transport. Any later change to a signed header, the path or the
 * query would invalidate the signature.
 */
#include "sources/azure/azclient.h"

#include <pugixml.hpp>

#include "framework/cx_common/date.h"
#include "framework/fennic/escape.h"
#include "sources/azure/sharedkey.h"
#include "sources/common/sign.h"

namespace sources::azure {

using cx_common::ErrorKind;

cx_common::Result<SharedKeyCredential> NewSharedKeyCredential(std::string account, std::string_view base64Key) {
  auto key = common::DecodeBase64(base64Key);
  // An empty key is refused like undecodable text. The error carries only the text's size: "YWJ"
  // is reported as 3 characters.
  if (!key || key->empty()) {
    return cx_common::Fail(ErrorKind::kInvalidArgument,
                           "decode account key: illegal base64 data (" + std::to_string(base64Key.size()) + " characters)");
  }
  return SharedKeyCredential{std::move(account), std::move(*key)};
}

// The result has no trailing slash, so the caller appends a path that starts with one.
std::string ServiceUrl(std::string_view account, std::string_view suffix) {
  return "https://" + std::string(account) + ".blob." + std::string(suffix.empty() ? kPublicSuffix : suffix);
}

// "%" is encoded too, so this takes a raw name, once: "a b%" gives "a%20b%25", and a second pass
// would escape those escapes.
std::string EscapePath(std::string_view name) { return fennic::PercentEncode(name, "/"); }

cx_common::Status Sign(fennic::Request& req, const SharedKeyCredential& cred, cx_common::WallTime when) {
  // The date is set on each call, while a version or length already present is kept and signed as
  // it stands.
  req.headers.Set("x-ms-date", cx_common::FormatHTTPDate(when));
  if (!req.headers.Has("x-ms-version")) req.headers.Set("x-ms-version", std::string(kApiVersion));
  // The length line is signed from the header, which a streamed body does not set by itself.
  if (req.body && req.body->Length() && !req.headers.Has("Content-Length")) {
    req.headers.Set("Content-Length", std::to_string(*req.body->Length()));
  }
  auto signedText = SignSharedKey(req, cred.account, cred.key);
  if (!signedText) return cx_common::Fail(signedText.error());
  return cx_common::Ok();
}

namespace {

class SigningTransport final : public fennic::Transport {
 public:
  SigningTransport(SharedKeyCredential cred, fennic::TransportPtr inner, cx_common::ClockPtr clock)
      : cred_(std::move(cred)), inner_(std::move(inner)), clock_(cx_common::OrSystemClock(std::move(clock))) {}

  cx_common::Result<fennic::Response> Send(fennic::Request req) override {
    // The clock is read per request, and a signing failure returns before the inner transport is
    // called.
    if (auto st = Sign(req, cred_, clock_->WallNow()); !st) return cx_common::Fail(st.error());
    auto resp = inner_->Send(std::move(req));
    // The wrapper keeps the kind of its cause, so callers that branch on the kind see no
    // difference.
    if (!resp) return cx_common::Fail(cx_common::Error(resp.error().Kind(), "HTTP request failed", resp.error()));
    return resp;
  }

 private:
  const SharedKeyCredential cred_;
  const fennic::TransportPtr inner_;
  const cx_common::ClockPtr clock_;
};

}  // namespace

fennic::TransportPtr NewSigningTransport(SharedKeyCredential cred, fennic::TransportPtr inner, cx_common::ClockPtr clock) {
  return std::make_shared<SigningTransport>(std::move(cred), std::move(inner), std::move(clock));
}

cx_common::Error ServiceError(const fennic::Response& resp, std::string_view body) {
  std::string code = resp.headers.Get("x-ms-error-code");
  // The body is parsed only when the header gave no code. Text that is not XML, or has no
  // Error/Code element, leaves the code empty and the message ends after the status.
  if (code.empty() && !body.empty()) {
    pugi::xml_document doc;
    if (doc.load_buffer(body.data(), body.size())) code = doc.child("Error").child_value("Code");
  }
  std::string text = "azure blob: status " + std::to_string(resp.status);
  if (!code.empty()) text += ", code " + code;
  return cx_common::Error::Peer(resp.status, std::move(text));
}

}  // namespace sources::azure
