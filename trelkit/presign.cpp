/*
 * Builds presigned URLs, bare authorization texts and plain object URLs from the client's
 * settings. The three presigned-URL methods differ in where the credential comes from, whether a
 * session token is added and how the key is escaped; all run through Presign. That function
 * settles the URI and its query first, has the client build a request from them, signs this
 * request and appends the signature last. GetSignature signs in the same way but returns only the
 * text, and GetObjectURL signs nothing.
 */
#include "trelkit/presign.h"

#include "trelkit/encoding.h"
#include "trelkit/invoke.h"

namespace trelkit {

namespace {

// Goes into the query before signing, so the token is itself one of the signed parameters.
constexpr std::string_view kTokenParam = "x-vabo-security-token";

// Fits a plain header collection to the interface sendOptions expects. It keeps a reference, so
// the headers must outlive it; in Presign they belong to the caller's options.
class HeaderSet final : public HeaderOptions {
 public:
  explicit HeaderSet(const fennic::Headers& h) : h_(h) {}
  cx_common::Status EncodeHeaders(fennic::Headers& out) const override {
    AddHeaderSet(out, h_);
    return cx_common::Ok();
  }

 private:
  const fennic::Headers& h_;
};

// WithKeys adds no session token. Only ClientLeadingKept spares a leading slash: for the key
// "/a/b" it gives the path "//a/b", the others "/%2Fa/b".
enum class Variant { WithKeys, Client, ClientLeadingKept };

const PresignedURLOptions* AsPresigned(const PresignOptions& opt) {
  return std::get_if<PresignedURLOptions>(&opt.value);
}

// The separator depends on whether base has a '?' yet: "k" with "a=1" gives "k?a=1", and "b=2"
// after that gives "k?a=1&b=2". A key must be escaped before it gets here, or a raw '?' in it
// would pass for the start of the query.
std::string Appended(std::string base, std::string_view part) {
  if (part.empty()) return base;
  base += base.find('?') == std::string::npos ? '?' : '&';
  base += part;
  return base;
}

cx_common::Result<std::string> Presign(const ObjectService& s, const cx_common::ContextPtr& ctx, std::string_view method,
                                       std::string_view name, std::optional<Credential> given,
                                       std::chrono::seconds expired, const PresignOptions& opt, bool signHost,
                                       Variant variant) {
  if (name.empty()) return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument, "object key is empty.");
  const PresignedURLOptions* popt = AsPresigned(opt);
  std::string uri = variant == Variant::ClientLeadingKept
                        ? escKeyLeadingKept(name, popt != nullptr && popt->EncodeDelimiter)
                        : escKeyKeepSlashButLeading(name);
  Credential cred;
  if (given) {
    cred = std::move(*given);
  } else {
    auto own = s.client->GetCredential();
    if (!own) return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument, "GetCredential failed");
    cred = std::move(*own);
  }
  // The order here fixes the order in the URL: the caller's query, then the token, then the
  // signature.
  if (popt != nullptr && popt->Query) uri = Appended(std::move(uri), popt->Query->Encode());
  if (variant != Variant::WithKeys && !cred.SessionToken.empty()) {
    uri = Appended(std::move(uri), std::string(kTokenParam) + "=" + QueryEscape(cred.SessionToken));
  }

  sendOptions so;
  so.baseURL = s.client->BaseURL.BucketURL;
  so.uri = std::move(uri);
  so.method = std::string(method);
  // Declared outside the if because so.optHeader holds a raw pointer to it, which must stay valid
  // until newPresignedRequest has run.
  std::optional<HeaderSet> headers;
  if (popt != nullptr && popt->Header) so.optHeader = &headers.emplace(*popt->Header);
  if (const auto* ro = std::get_if<PresignRequestOptions>(&opt.value)) {
    so.optQuery = ro->query;
    so.optHeader = ro->header;
  }
  auto req = s.client->newPresignedRequest(ctx, so, popt != nullptr && popt->EnablePathMerge);
  if (!req) return cx_common::Fail(std::move(req.error()));

  // A window from the options wins, and expired then has no effect; only without one is the
  // client's clock used.
  AuthTime window;
  if (popt != nullptr && popt->AuthTime) {
    window = *popt->AuthTime;
  } else if (const auto* t = std::get_if<presignedURLTestingOptions>(&opt.value)) {
    window = t->authTime;
  } else {
    window = NewAuthTime(expired, s.client->Clock);
  }
  const std::string auth = newAuthorization(cred.SecretID, cred.SecretKey, *req, window, signHost);
  // Merged, the text is a single value, so its '&' and '=' are escaped as well. Otherwise these
  // two stay and the text falls into separate q- parameters, while ';' still becomes "%3B".
  const std::string signature = popt != nullptr && popt->SignMerged ? "sign=" + EncodeURIComponent(auth)
                                                                    : EncodeURIComponent(auth, "&=");
  return Appended(std::move(req->url), signature);
}

}  // namespace

cx_common::Result<std::string> ObjectService::GetPresignedURL(const cx_common::ContextPtr& ctx, std::string_view method,
                                                              std::string_view name, std::string_view ak,
                                                              std::string_view sk, std::chrono::seconds expired,
                                                              const PresignOptions& opt, bool signHost) const {
  return Presign(*this, ctx, method, name, Credential{std::string(ak), std::string(sk), {}}, expired, opt, signHost,
                 Variant::WithKeys);
}

// Passing no credential makes Presign ask the client for its own on each call; if there is none,
// the result is an error and not an unsigned URL.
cx_common::Result<std::string> ObjectService::GetPresignedURL2(const cx_common::ContextPtr& ctx,
                                                               std::string_view method, std::string_view name,
                                                               std::chrono::seconds expired, const PresignOptions& opt,
                                                               bool signHost) const {
  return Presign(*this, ctx, method, name, std::nullopt, expired, opt, signHost, Variant::Client);
}

cx_common::Result<std::string> ObjectService::GetPresignedURL3(const cx_common::ContextPtr& ctx,
                                                               std::string_view method, std::string_view name,
                                                               std::chrono::seconds expired, const PresignOptions& opt,
                                                               bool signHost) const {
  return Presign(*this, ctx, method, name, std::nullopt, expired, opt, signHost, Variant::ClientLeadingKept);
}

// Gives an empty string when the request cannot be built. From opt only the Query of
// PresignedURLOptions is used; the window always comes from expired and the client's clock.
std::string ObjectService::GetSignature(const cx_common::ContextPtr& ctx, std::string_view method,
                                        std::string_view name, std::string_view ak, std::string_view sk,
                                        std::chrono::seconds expired, const PresignOptions& opt,
                                        bool signHost) const {
  sendOptions so;
  so.baseURL = client->BaseURL.BucketURL;
  so.uri = escKeyAll(name);
  if (const PresignedURLOptions* popt = AsPresigned(opt); popt != nullptr && popt->Query) {
    so.uri = Appended(std::move(so.uri), popt->Query->Encode());
  }
  so.method = std::string(method);
  auto req = client->newPresignedRequest(ctx, so, false);
  if (!req) return {};
  return newAuthorization(ak, sk, *req, NewAuthTime(expired, client->Clock), signHost);
}

// Slashes in the key stay as they are and other special characters are escaped: "a/b c" ends in
// "/a/b%20c". Without a bucket URL the result is empty.
std::string ObjectService::GetObjectURL(std::string_view name) const {
  if (!client->BaseURL.BucketURL) return {};
  return client->BaseURL.BucketURL->ResolveReference("/" + EncodeURIComponent(name, "/")).String();
}

}  // namespace trelkit
