#include "internal-trelkit/object.h"

#include "trelkit/encoding.h"

namespace internal_trelkit {
namespace {

// The extra fields of a signed request, added as they are.
class ExtraHeaders final : public trelkit::HeaderOptions {
 public:
  explicit ExtraHeaders(const PresignedURLOptions* opt) : opt_(opt) {}
  cx_common::Status EncodeHeaders(fennic::Headers& out) const override {
    if (opt_ != nullptr && opt_->Header) trelkit::AddHeaderSet(out, *opt_->Header);
    return cx_common::Ok();
  }

 private:
  const PresignedURLOptions* opt_;
};

}  // namespace

Read<ObjectCopyResult> ObjectService::Copy(const cx_common::ContextPtr& ctx, std::string_view name,
                                           std::string_view sourceURL, const ObjectCopyOptions* opt,
                                           const std::vector<std::string>& id) const {
  const size_t slash = sourceURL.find('/');
  if (slash == std::string_view::npos)
    return cx_common::Fail(cx_common::Error("x-vabo-copy-source format error: " + std::string(sourceURL)));
  if (id.size() > 1) return cx_common::Fail(cx_common::Error("wrong params"));
  // These endpoints read the key (and the id) as written: nothing is escaped.
  std::string source(sourceURL);
  if (id.size() == 1) source += "?versionId=" + id.front();
  return trelkit::CopyFromSource(*this, ctx, name, std::move(source), opt);
}

cx_common::Result<std::string> ObjectService::GetSignature(const cx_common::ContextPtr& ctx, std::string_view method,
                                                           std::string_view name, std::string_view ak,
                                                           std::string_view sk, std::chrono::seconds expired,
                                                           const PresignedURLOptions* opt, bool signHost) const {
  // A leading "/" of the key is its own "%2f": the path must not start with "//".
  const auto keepSlash = [](std::string_view s) { return trelkit::EncodeURIComponent(s, "/", trelkit::HexCase::Lower); };
  std::string uri = name.starts_with('/') ? "/%2f" + keepSlash(name.substr(1)) : "/" + keepSlash(name);
  if (opt != nullptr && opt->Query) {
    std::string query;
    // A literal plus is "%2B" by now: every "+" left stands for a blank.
    for (char c : opt->Query->Encode()) query += c == '+' ? std::string_view("%20") : std::string_view(&c, 1);
    if (!query.empty()) uri += "?" + query;
  }
  std::optional<trelkit::Url> endpoint = client->BaseURL.BucketURL;
  if (client->Policy.endpoints != nullptr) {
    auto chosen = client->Policy.endpoints->GetOneInstance();
    if (!chosen) return cx_common::Fail(std::move(chosen.error()));
    endpoint = std::move(*chosen);
  }
  const ExtraHeaders headers(opt);
  auto req = client->newRequest(ctx, endpoint, uri, method, false, trelkit::RequestBody{}, nullptr, &headers);
  if (!req) return cx_common::Fail(std::move(req.error()));
  return trelkit::newAuthorization(ak, sk, *req, trelkit::NewAuthTime(expired, client->Clock), signHost,
                                   InternalSigning());
}

// The object listing is the public client's; it stays with the object operations (the listers
// call it), apart from the other bucket operations (bucket.cpp).
cx_common::Result<Reply<BucketGetResult>> BucketService::Get(const cx_common::ContextPtr& ctx,
                                                             const BucketGetOptions* opt) const {
  return trelkit::BucketService{client}.Get(ctx, opt);
}

}  // namespace internal_trelkit
