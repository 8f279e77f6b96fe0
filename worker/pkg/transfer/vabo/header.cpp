#include "worker/pkg/transfer/vabo/header.h"

#include <charconv>
#include <set>

#include "worker/pkg/transfer/downloader/core.h"

namespace worker::transfer::vabo {
namespace {

using cx_common::ErrorKind;

bool StartsWithFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  }
  return true;
}

}  // namespace

cx_common::Result<SourceMeta> DealHeader(const fennic::Headers& headers, HeadForm form) {
  SourceMeta out;
  HeaderMap& h = out.header;
  const std::string storageClass = headers.Get("x-vabo-storage-class");
  h.Set("StorageClass", storageClass.empty() ? "STANDARD" : storageClass);

  const std::string lengthText = headers.Get("Content-Length");
  auto size = downloader::ParseLength(lengthText);
  if (!size) {
    return cx_common::Fail(ErrorKind::kUnavailable,
                           "HEAD answer without a usable Content-Length (\"" + lengthText + "\")");
  }
  if (form == HeadForm::kInternal && *size == 0 && headers.Has("Size")) {
    const std::string sizeText = headers.Get("Size");
    size = downloader::ParseLength(sizeText);
    if (!size) return cx_common::Fail(ErrorKind::kUnavailable, "HEAD answer with a Size of \"" + sizeText + "\"");
  }
  out.size = *size;
  h.Set("ContentLength", std::to_string(*size));
  out.version = downloader::VersionOf(headers);

  static constexpr std::pair<std::string_view, std::string_view> kCopied[] = {
      {"ContentType", "Content-Type"},   {"CacheControl", "Cache-Control"}, {"ContentDisposition", "Content-Disposition"},
      {"ContentEncoding", "Content-Encoding"}, {"Expires", "Expires"},     {"LastModified", "Last-Modified"},
      {"Etag", "Etag"},                  {"ContentMd5", "Content-Md5"},     {"Crc64", "X-Vabo-Hash-Crc64ecma"},
  };
  for (const auto& [entry, header] : kCopied) {
    // The internal endpoints' entity tags are not comparable with the destination's: the entry
    // stays, empty, so that the overwrite check never matches on it.
    h.Set(entry, form == HeadForm::kInternal && entry == "Etag" ? std::string() : headers.Get(header));
  }

  std::set<std::string> seen;
  for (const auto& [name, value] : headers) {
    // "x-vabo-meta-" and at least one character of the user's own name.
    if (name.size() <= kUserMetaPrefix.size() || !StartsWithFold(name, "x-vabo-meta-")) continue;
    std::string key = CanonicalHeaderKey(name);
    if (seen.insert(key).second) out.meta.Set(key, value);  // the first value of a repeated name
  }
  // A name that no header can carry (a blank in it) fails the answer with the name.
  if (auto st = CheckSourceMeta(out); !st) return cx_common::Fail(st.error());
  return out;
}

cx_common::Result<fennic::Response> ReadAnswer(cx_common::Result<trelkit::ResponsePtr> r) {
  if (!r) return cx_common::Fail(r.error());
  if (!*r) return cx_common::Fail(ErrorKind::kInternal, "storage client gave no answer");
  fennic::Response out;
  out.status = (*r)->StatusCode;
  out.headers = (*r)->Header;
  out.body = (*r)->Body ? std::move((*r)->Body) : fennic::StringBody("");
  return out;
}

bool CheckErrorCanRetry(const std::optional<cx_common::Error>& err) { return downloader::RetryUnlessClientError(err); }

}  // namespace worker::transfer::vabo
