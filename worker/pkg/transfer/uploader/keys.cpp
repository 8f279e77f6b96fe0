/*
 * Turns a source path and its headers into what an upload sends. GetPutPath takes a plain path as
 * it is, or the decoded path of a URL from UrlPath, joins it to SavePath and lets InsidePrefix
 * judge the cleaned result, so dot segments are resolved before the check. dealHeader works out
 * size and storage class, adds the job's NewHeaders to the user metadata, applies the renames if
 * the mode asks for them, and only then copies the metadata into the options. Nothing is kept
 * between calls, but the caller's userMeta is changed.
 */
#include "worker/pkg/transfer/uploader/keys.h"

#include <algorithm>
#include <charconv>

#include "framework/fennic/escape.h"
#include "framework/fennic/transport.h"

namespace worker::transfer::uploader {
namespace {

using cx_logger::String;

constexpr std::string_view kMetaPrefix = "x-vabo-meta-";

// The scheme alphabet of the generic URL syntax: a letter first, then also digits, "+", "-" and
// ".".
bool IsSchemeChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return !first && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.');
}

// Whether `key` (no trailing "/" yet) stays under the cleaned prefix.
bool InsidePrefix(std::string_view savePath, const std::string& key) {
  // SavePath is cleaned like the key, or "dst/" would never match "dst/a". The "/" added in the
  // comparison keeps "dstx/y" out of "dst". With no prefix, only a key that still begins with a
  // ".." segment leaves the bucket's root.
  const std::string prefix = savePath.empty() ? std::string() : CleanPath(savePath);
  if (prefix.empty() || prefix == ".") return key != ".." && !key.starts_with("../");
  return key == prefix || key.starts_with(prefix + "/");
}

cx_common::Error InvalidPath() {
  return cx_common::Error(cx_common::ErrorKind::kInvalidArgument, std::string(kInvalidFilePath));
}

// Leaves the text alone when `what` is absent, so a name given with or without the metadata prefix
// comes out the same.
void RemoveFirst(std::string& s, std::string_view what) {
  if (auto at = s.find(what); at != std::string::npos) s.erase(at, what.size());
}

}  // namespace

// Uses `segs` as a stack: a name is pushed and ".." pops it. "a/../../x" pushes "a", pops it,
// keeps the second ".." since nothing is left to pop, and ends as "../x", which is what lets
// InsidePrefix see the escape.
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> segs;
  size_t at = 0;
  // `at` may equal the size: after a trailing "/" that yields one last empty segment, which is
  // skipped. The step past the end then stops the loop.
  while (at <= path.size()) {
    size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view seg = path.substr(at, end - at);
    at = end + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // A kept ".." must not be popped by the next one, or "../../x" would shrink to "x" and look
      // harmless.
      if (!segs.empty() && segs.back() != "..") {
        segs.pop_back();
      } else if (!rooted) {
        segs.push_back(seg);
      }
      continue;
    }
    segs.push_back(seg);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < segs.size(); ++i) {
    if (i > 0) out += '/';
    out += segs[i];
  }
  return out.empty() ? "." : out;
}

// The empty cases come first because CleanPath("") is ".", and a leading "/" would root the
// result. With `a` empty a rooted `b` stays rooted ("/a"); with "dst" the doubled slash merges to
// "dst/a".
std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return {};
  if (a.empty()) return CleanPath(b);
  if (b.empty()) return CleanPath(a);
  std::string joined(a);
  joined += '/';
  joined += b;
  return CleanPath(joined);
}

cx_common::Result<std::string> UrlPath(std::string_view url) {
  using cx_common::ErrorKind;
  for (char c : url) {
    // The cast matters where char is signed: bytes of UTF-8 text would be negative there and count
    // as control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return cx_common::Fail(ErrorKind::kInvalidArgument, "parse url: invalid control character in URL");
    }
  }
  // The fragment is cut before the query, since a "?" after "#" belongs to the fragment. Neither
  // part is decoded, so a bad escape such as "?y=%zz" does no harm.
  std::string_view rest = url.substr(0, url.find('#'));
  rest = rest.substr(0, rest.find('?'));
  bool hasScheme = false;
  if (auto colon = rest.find(':'); colon != std::string_view::npos) {
    if (colon == 0) return cx_common::Fail(ErrorKind::kInvalidArgument, "parse url: missing protocol scheme");
    bool valid = true;
    // A colon ends a scheme only if what stands before it is a valid one. "a/b:c" has a "/" before
    // the colon and passes as a relative path, while "1a:b" is refused.
    for (size_t i = 0; i < colon; ++i) valid = valid && IsSchemeChar(rest[i], i == 0);
    if (valid) {
      rest.remove_prefix(colon + 1);
      hasScheme = true;
    } else if (rest.find('/') == std::string_view::npos || rest.find('/') > colon) {
      return cx_common::Fail(ErrorKind::kInvalidArgument, "parse url: first path segment in URL cannot contain colon");
    }
  }
  std::string_view path = rest;
  if (rest.starts_with("//")) {
    const size_t slash = rest.find('/', 2);
    const std::string_view authority = rest.substr(2, slash == std::string_view::npos ? rest.npos : slash - 2);
    path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    // User information ends at the last "@", so in "u:p@h:80" the password's colon is not taken
    // for the port's.
    std::string_view hostport = authority.substr(authority.rfind('@') == std::string_view::npos ? 0
                                                                                            : authority.rfind('@') + 1);
    const size_t close = hostport.rfind(']');
    const size_t colon = hostport.rfind(':');
    // A colon inside the brackets of an IPv6 host is no port separator: "[::1]" has no port,
    // "[::1]:80" has port 80. An empty port, as in "h:", passes the digit check.
    if (colon != std::string_view::npos && (close == std::string_view::npos || colon > close)) {
      const std::string_view port = hostport.substr(colon + 1);
      if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return cx_common::Fail(ErrorKind::kInvalidArgument, "parse url: invalid port \":" + std::string(port) + "\"");
      }
    }
  } else if (hasScheme && !rest.starts_with("/")) {
    path = {};  // an opaque URL ("mailto:x") has no path
  }
  // Decoded only after the split, so an escaped "?" or "#" stays part of the path. From here on
  // "%2F" is an ordinary "/" and "%2e%2e" an ordinary "..", which the caller must still check
  // against the prefix.
  auto decoded = fennic::PathUnescape(path);
  if (!decoded) return cx_common::Fail(cx_common::Error(ErrorKind::kInvalidArgument, "parse url: " + decoded.error().Text()));
  return *decoded;
}

cx_common::Result<std::string> GetPutPath(const Config& config, std::string_view fullPath,
                                          const cx_logger::Logger& logger) {
  std::string key;
  bool directory = false;
  if (config.IsUrlSrcPlat) {
    auto path = UrlPath(fullPath);
    if (!path) {
      logger.Error("ParseUrlPathError", {String("fullPath", std::string(fullPath)), cx_logger::ErrorField(path.error())});
      return cx_common::Fail(path.error());
    }
    // The view points into `path`, which outlives it. Outer slashes go first so that with PathConf
    // the last segment of "/d/e/f/" is "f" and not empty; a URL without a path leaves "" and lands
    // on SavePath itself.
    std::string_view p = *path;
    while (p.starts_with('/')) p.remove_prefix(1);
    while (p.ends_with('/')) p.remove_suffix(1);
    if (config.PathConf != 0) {
      if (auto slash = p.rfind('/'); slash != std::string_view::npos) p.remove_prefix(slash + 1);
    }
    key = JoinPath(config.SavePath, p);
  } else {
    key = JoinPath(config.SavePath, fullPath);
    // Remembered here because cleaning drops the trailing "/". It is put back only after
    // InsidePrefix, which expects a key without it.
    directory = fullPath.ends_with('/');
  }
  if (!InsidePrefix(config.SavePath, key)) {
    logger.Error("PutPathOutsideSavePath", {String("fullPath", std::string(fullPath)), String("putPath", key),
                                            String("savePath", config.SavePath)});
    return cx_common::Fail(InvalidPath());
  }
  if (directory) key += '/';
  return key;
}

std::string processStorageClass(const Config& config, const HeaderMap& header) {
  std::string cls;
  switch (config.StorageType) {
    case 1: cls = "STANDARD"; break;
    case 2: cls = "STANDARD_IA"; break;
    case 4: cls = "ARCHIVE"; break;
    case 5: cls = "INTELLIGENT_TIERING"; break;
    case 6: cls = "COLD"; break;
    // Type 3 and other unlisted numbers land here too and follow the source's class.
    default:
      cls = header.Get("StorageClass");
      if (cls.empty()) cls = "STANDARD";
  }
  constexpr std::string_view kMaz = "MAZ_";
  // Runs last so that it also corrects a class copied from the source: "MAZ_STANDARD" is not
  // prefixed twice, and loses the prefix for any bucket type but exactly "MAZ".
  if (config.BucketType == "MAZ") {
    if (!cls.starts_with(kMaz)) cls.insert(0, kMaz);
  } else if (cls.starts_with(kMaz)) {
    cls.erase(0, kMaz.size());
  }
  return cls;
}

bool IsOwnedHeader(std::string_view name) {
  // Signed or framed by the client itself: a job that set them would break the signature, lie
  // about the body or sign in someone else's name.
  static constexpr std::string_view kOwned[] = {
      "Authorization", "Host",          "Content-Length",        "Transfer-Encoding",     "Expect", "Date",
      "X-Vabo-Date",   "X-Vabo-Content-Sha256", "X-Vabo-Content-Sha1", "X-Vabo-Security-Token"};
  return std::any_of(std::begin(kOwned), std::end(kOwned), [&](std::string_view o) { return fennic::EqualFold(o, name); });
}

namespace {

// Works through the list in order on the live map, so a later entry sees the earlier moves: a to
// b, then b to q, leaves the value under q.
void ApplyRenames(const Config& config, HeaderMap& userMeta, const cx_logger::Logger& logger) {
  if (config.MigrationHeader.empty()) return;
  const DecodedCustomHeaders renames = DecodeCustomHeaders(config.MigrationHeader);
  // A decoding error is only warned about; the entries that could be read are still applied.
  if (renames.err) {
    logger.Warn("MigrationHeaderCustomTypeError", {cx_logger::Int("migrationHeaderType", config.MigrationHeaderType),
                                                   String("migrationHeader", config.MigrationHeader)});
  }
  for (const CustomHeader& entry : renames.entries) {
    std::string o = entry.Origin;
    std::string d = entry.Vabo;
    RemoveFirst(o, kMetaPrefix);
    RemoveFirst(d, kMetaPrefix);
    if (o.empty() || d.empty()) {
      logger.Warn("MigrationHeaderCustomTypeNotExcept",
                  {cx_logger::Int("migrationHeaderType", config.MigrationHeaderType),
                   String("migrationHeader", config.MigrationHeader),
                   cx_logger::Object("hmap", {String("origin", entry.Origin), String("vabo", entry.Vabo)})});
      continue;
    }
    // Without this the Set below would be undone by the Del of the same name, and the value lost.
    if (o == d) continue;
    const std::string from = std::string(kMetaPrefix) + o;
    std::string value = userMeta.Get(from);
    // The prefixed name wins over the bare one. An empty value counts as absent and nothing moves.
    if (value.empty()) value = userMeta.Get(o);
    if (value.empty()) continue;
    userMeta.Set(std::string(kMetaPrefix) + d, std::move(value));
    userMeta.Del(from);
  }
}

int64_t ParseSize(const std::string& text) {
  int64_t v = 0;
  const char* end = text.data() + text.size();
  // from_chars skips no blanks and reports overflow through `ec`; the test on `ptr` refuses
  // trailing text, so "12a" gives 0 and not 12.
  auto [ptr, ec] = std::from_chars(text.data(), end, v);
  // A negative length would go out as a lie about the body; treat it as unknown, like garbage.
  if (ec != std::errc() || ptr != end || v < 0) return 0;
  return v;
}

}  // namespace

trelkit::ObjectPutHeaderOptions dealHeader(const Config& config, const HeaderMap& header, HeaderMap& userMeta,
                                           const cx_logger::Logger& logger) {
  const int64_t size = ParseSize(header.Get("ContentLength"));
  const std::string storageClass = processStorageClass(config, header);

  trelkit::ObjectPutHeaderOptions opt;
  opt.CacheControl = header.Get("CacheControl");
  opt.ContentDisposition = header.Get("ContentDisposition");
  opt.ContentEncoding = header.Get("ContentEncoding");
  opt.ContentType = header.Get("ContentType");
  opt.Expires = header.Get("Expires");
  opt.ContentLength = size;
  opt.XVaboStorageClass = storageClass;

  // Done before the switch, so a type 3 rename can also move a header added here. The additions
  // reach the caller's map in every mode, type 2 included.
  for (const auto& [k, v] : config.NewHeaders) {
    if (IsOwnedHeader(k)) {
      // The value is left out of the record: an Authorization value is a credential.
      logger.Warn("NewHeaderIgnored", {String("k", k), String("reason", "the client writes this header itself")});
      continue;
    }
    logger.Info("meta set", {String("k", k), String("v", v)});
    userMeta.Set(CanonicalHeaderKey(k), v);
  }

  switch (config.MigrationHeaderType) {
    // 0: the job names no header mode, as most jobs do; the headers travel as with 1, unremarked.
    case 0:
    case 1: break;
    case 2: {
      // Built afresh, so a field added to the options later stays out of type 2 unless it is set
      // here.
      trelkit::ObjectPutHeaderOptions only;
      only.ContentLength = size;
      only.XVaboStorageClass = storageClass;
      opt = std::move(only);
      break;
    }
    case 3: ApplyRenames(config, userMeta, logger); break;
    default:
      logger.Warn("MigrationHeaderTypeUnknown", {cx_logger::Int("migrationHeaderType", config.MigrationHeaderType)});
  }
  // Must follow ApplyRenames, as this is a copy. The optional is set even for empty metadata and
  // stays unset for type 2; a name with several values keeps them all.
  if (config.MigrationHeaderType != 2) {
    fennic::Headers meta;
    for (const auto& [name, values] : userMeta.All()) {
      for (const auto& v : values) meta.Add(name, v);
    }
    opt.XVaboMetaXXX = std::move(meta);
  }

  std::vector<cx_logger::Field> fields = {
      String("CacheControl", opt.CacheControl),       String("ContentDisposition", opt.ContentDisposition),
      String("ContentEncoding", opt.ContentEncoding), String("ContentType", opt.ContentType),
      String("Expires", opt.Expires),                 cx_logger::Int("ContentLength", opt.ContentLength),
      String("XVaboStorageClass", opt.XVaboStorageClass)};
  if (opt.XVaboMetaXXX) {
    std::vector<cx_logger::Field> meta;
    for (const auto& [n, v] : *opt.XVaboMetaXXX) meta.push_back(String(n, v));
    fields.push_back(cx_logger::Object("XVaboMetaXXX", std::move(meta)));
  }
  logger.Info("upload vabo opt", {cx_logger::Object("opt", std::move(fields))});
  return opt;
}

}  // namespace worker::transfer::uploader
