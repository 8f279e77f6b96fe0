/*
 * Client for the UpYun storage service: object transfer, recursive listing, multipart and form
 * uploads, purge and media processing. Object operations describe their request in a restReqConfig
 * and pass through doRESTRequest, which builds the path, signs it and calls doHTTPRequest; form,
 * purge and processing calls sign for themselves and meet the others in doHTTPRequest. A status
 * outside 2xx becomes an error there, carrying the parsed service answer, and callers put the
 * operation's name on it through errorOperation. Headers that a signature covers must be final
 * before signing. `deprecated_` selects other signature formats for REST, form and processing
 * calls.
 */
#include "sources/uss/upyun.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <random>

#include "framework/cx_common/codec.h"
#include "framework/cx_common/date.h"
#include "framework/cx_common/json.h"
#include "framework/cx_common/retry.h"
#include "framework/fennic/curl_transport.h"
#include "framework/fennic/escape.h"
#include "framework/cx_logger/applog.h"
#include "framework/cx_common/md5.h"
#include "sources/common/json_int.h"
#include "sources/common/sign.h"

namespace sources::uss {

using cx_common::ErrorKind;
using cx_common::Fail;
using cx_common::Result;
using cx_common::Status;

namespace {

// 64 MiB, the limit given to ReadAll wherever a whole answer, or a body to be hashed, is held in
// memory.
constexpr size_t kMaxAnswerBytes = 64u << 20;

// Changes ASCII letters only, so the result does not depend on the locale; header names are
// compared in this form.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// A header's decimal integer ("-" allowed, at most 19 characters), or 0 for anything else, a
// number beyond what an int64_t holds among them.
int64_t ReadInt(std::string_view s) {
  if (s.empty() || s.size() > 19 || s[0] == '+') return 0;
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Both checks count: "12x" parses as 12 but stops before the x, and 9999999999999999999 has 19
  // digits yet reports out of range. Either gives 0.
  return ec == std::errc() && end == s.data() + s.size() ? v : 0;
}

// Removes quotes anywhere in the text; it serves ETag-like values, which arrive as "\"abc\"" and
// are wanted as abc.
std::string WithoutQuotes(std::string s) {
  std::erase(s, '"');
  return s;
}

// MD5 of a body that can be read again from its start; nullopt for one that cannot.
std::optional<std::string> BodyMD5(fennic::BodyReader& body) {
  // Starts from the beginning whatever has been read so far. The second rewind below leaves the
  // reader ready to be sent after it was hashed.
  if (!body.Rewind()) return std::nullopt;
  auto all = fennic::ReadAll(body, kMaxAnswerBytes);
  if (!all || !body.Rewind()) return std::nullopt;
  return ::cx_common::Md5ToHex(*all);
}

// Builds the error for an answer outside 2xx. Status and headers are stored first, so they survive
// when the body cannot be read or is no JSON. Up to 1 MiB of body is read, and each member is
// taken only if it has the expected type, so one odd member does not lose the others.
cx_common::Error ResponseError(fennic::Response& resp) {
  auto e = std::make_shared<Error>();
  e->StatusCode = resp.status;
  e->Header = resp.headers;
  if (auto body = fennic::ReadAll(*resp.body, 1u << 20)) {
    e->Body = std::move(*body);
    try {
      auto j = nlohmann::json::parse(e->Body);
      if (auto c = j.find("code"); c != j.end() && c->is_number_integer()) e->Code = c->get<int>();
      if (auto m = j.find("msg"); m != j.end() && m->is_string()) e->Message = m->get<std::string>();
      if (auto i = j.find("id"); i != j.end() && i->is_string()) e->RequestID = i->get<std::string>();
    } catch (const std::exception&) {
      // Not the service's error document: the status and the raw body speak.
    }
  }
  // Text and status are taken out before `e` is moved into the error as its detail.
  const std::string text = e->Text();
  const int status = e->StatusCode;
  return cx_common::Error::Peer(status, text).WithDetail(std::move(e));
}

// The file window of one part of an upload, readable again from the part's start.
class FileWindow final : public fennic::BodyReader {
 public:
  // Shares ownership of the descriptor, so the file stays open as long as a window on it lives.
  FileWindow(std::shared_ptr<int> fd, int64_t offset, int64_t limit) : fd_(std::move(fd)), offset_(offset), limit_(limit) {}
  Result<size_t> Read(std::span<char> buf) override {
    // The cursor counts from the start of the window: with offset 100, limit 10 and cursor 4, at
    // most 6 bytes are read, from file position 104.
    const int64_t left = limit_ - cursor_;
    if (left <= 0) return size_t{0};
    const size_t want = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(buf.size())));
    // pread leaves the descriptor's own position alone, so several windows can share one
    // descriptor and Rewind only has to reset the cursor.
    const ssize_t n = ::pread(*fd_, buf.data(), want, offset_ + cursor_);
    if (n < 0) return Fail(ErrorKind::kInternal, std::string("read file: ") + std::strerror(errno));
    // Length() has promised `limit_` bytes, so a file that became shorter is an error and not a
    // normal end, which would pass a truncated part off as complete.
    if (n == 0) return Fail(ErrorKind::kInternal, "read file: the file ended before the part");
    cursor_ += n;
    return static_cast<size_t>(n);
  }
  std::optional<uint64_t> Length() const override { return static_cast<uint64_t>(limit_); }
  Status Rewind() override {
    cursor_ = 0;
    return cx_common::Ok();
  }

 private:
  std::shared_ptr<int> fd_;
  const int64_t offset_, limit_;
  int64_t cursor_ = 0;
};

// Wraps the descriptor in a shared pointer whose deleter closes it when the last owner goes;
// lambdas and file windows hold copies instead of closing by hand. The mode 0666 matters only with
// O_CREAT and is reduced by the process umask.
Result<std::shared_ptr<int>> OpenFile(const std::string& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
  if (fd < 0) return Fail(ErrorKind::kInvalidArgument, path + ": " + std::strerror(errno));
  return std::shared_ptr<int>(new int(fd), [](int* p) {
    ::close(*p);
    delete p;
  });
}

Result<int64_t> FileSize(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(ErrorKind::kInternal, std::strerror(errno));
  return static_cast<int64_t>(st.st_size);
}

// Request and answer bodies of several parts: one replayable body of known length.
class JoinedBody final : public fennic::BodyReader {
 public:
  explicit JoinedBody(std::vector<fennic::BodyReaderPtr> parts) : parts_(std::move(parts)) {}
  Result<size_t> Read(std::span<char> buf) override {
    // Moves on to the next part only when the current one reports 0 bytes. A single call returns
    // data of one part at most, so short reads at the seams are normal, and an error of a part is
    // passed on unchanged.
    while (at_ < parts_.size()) {
      auto n = parts_[at_]->Read(buf);
      if (!n || *n > 0) return n;
      ++at_;
    }
    return size_t{0};
  }
  // One part of unknown length makes the whole length unknown, since a partial sum would announce
  // too few bytes.
  std::optional<uint64_t> Length() const override {
    uint64_t sum = 0;
    for (const auto& p : parts_) {
      auto n = p->Length();
      if (!n) return std::nullopt;
      sum += *n;
    }
    return sum;
  }
  // Rewinds all parts, including those already used up, and goes back to the first only when each
  // of them could be rewound.
  Status Rewind() override {
    for (const auto& p : parts_)
      if (auto st = p->Rewind(); !st) return st;
    at_ = 0;
    return cx_common::Ok();
  }

 private:
  std::vector<fennic::BodyReaderPtr> parts_;
  size_t at_ = 0;
};

// A boundary of 32 random hex digits: no file plausibly holds it on a line of its own.
std::string NewBoundary() {
  // One generator per thread needs no lock; each digit takes the low four bits of a fresh number.
  static thread_local std::mt19937_64 gen{std::random_device{}()};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "----uss-form-";
  for (int i = 0; i < 32; ++i) out += kHex[gen() & 15];
  return out;
}

// A text fit for a quoted parameter of a part header: a quote, a backslash or a line break would
// end the header or start another part, so they go percent-escaped.
std::string QuotedParam(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    // The percent sign is escaped as well, which keeps the result unambiguous: `a"b%` becomes
    // `a%22b%25`. Bytes from 0x80 up pass through, so UTF-8 names stay readable.
    if (c == '"' || c == '\\' || c == '\r' || c == '\n' || c == '%' || c < 0x20) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// The JSON text of `j`, or the reason it has none (text that is no UTF-8).
Result<std::string> DumpJSON(const nlohmann::json& j) {
  // dump() throws on invalid UTF-8. That text came from the caller, hence kInvalidArgument,
  // whereas ParseJSON below blames the peer with kUnavailable.
  try {
    return j.dump();
  } catch (const std::exception& e) {
    return Fail(ErrorKind::kInvalidArgument, e.what());
  }
}

// Turns the parser's exception into an error value, so the operations can add their name to it
// like to any other failure.
Result<nlohmann::json> ParseJSON(std::string_view body) {
  try {
    return nlohmann::json::parse(body);
  } catch (const std::exception& e) {
    return Fail(ErrorKind::kUnavailable, e.what());
  }
}

cx_common::Error BadAnswer(std::string text) { return cx_common::Error(ErrorKind::kUnavailable, std::move(text)); }

std::string Joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace

// Gives one line with every field in place even when it is empty, for example "get info error:
// status=404, code=0, message=, request-id=".
std::string Error::Text() const {
  return (Operation.empty() ? std::string("upyun api") : Operation) + " error: status=" + std::to_string(StatusCode) +
         ", code=" + std::to_string(Code) + ", message=" + Message + ", request-id=" + RequestID;
}

// Null when the error did not come from a service answer, for instance a failed connection;
// callers use that to tell the two apart.
const Error* AsError(const cx_common::Error& err) { return err.Detail<Error>(); }

// Puts the operation's name on an error without losing what it is. A service error is copied,
// since the detail is read-only, given the name and rebuilt with the same status, so PeerStatus
// and AsError still work on the result. Any other error is wrapped, and without an error the word
// alone is the message.
cx_common::Error errorOperation(std::string_view word, const std::optional<cx_common::Error>& err) {
  if (!err) return cx_common::Error(std::string(word));
  if (const Error* e = AsError(*err)) {
    auto named = std::make_shared<Error>(*e);
    named->Operation = std::string(word);
    const std::string text = named->Text();
    return cx_common::Error::Peer(e->StatusCode, text).WithDetail(std::move(named));
  }
  return cx_common::Error::Wrap(std::string(word), *err);
}

std::string md5Str(std::string_view s) { return ::cx_common::Md5ToHex(s); }

// Percent-escapes all bytes but the unreserved characters and the slash, which must stay a
// separator: "dir/a b+c" becomes "dir/a%20b%2Bc". A percent sign is escaped too, so the input must
// be the plain path and not an already escaped one.
std::string escapeUri(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Lexical cleaning only, with no look at a file system: "/bk//a/./b/" becomes "/bk/a/b" and "a/.."
// becomes ".". The trailing slash is lost, which RequestPath makes up for.
std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (seg.empty() || seg == ".") {
    } else if (seg == "..") {
      // ".." takes back the segment before it. At the front of a relative path there is none, so
      // it is kept (\"../x\"), while in a rooted path it is dropped (\"/../x\" becomes \"/x\").
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(seg);
      }
    } else {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string makeRFC1123Date(cx_common::WallTime t) { return cx_common::FormatHTTPDate(t); }

// Yields the text used both in the URL and in the signature, so the two cannot drift apart; the
// query is therefore signed too. With bucket "bk", the uri "/" and the query "usage" the cleaning
// gives "/bk", the slash is put back, and the result is "/bk/?usage".
std::string RequestPath(std::string_view bucket, std::string_view uri, std::string_view query) {
  std::string path = CleanPath("/" + std::string(bucket) + "/" + escapeUri(uri));
  if (!uri.empty() && uri.back() == '/') path += '/';
  if (!query.empty()) path += "?" + std::string(query);
  return path;
}

// Signs the non-empty parts in a fixed order, joined by "&". A part left out leaves no empty
// place, so a GET without policy and MD5 signs "GET&/bk/a&<date>". The key is the MD5 digest of
// the password, not the password itself.
std::string MakeUnifiedAuth(std::string_view op, std::string_view passwordDigest, const UnifiedAuthConfig& c) {
  std::string text;
  for (const std::string* part : {&c.Method, &c.Uri, &c.DateStr, &c.Policy, &c.ContentMD5}) {
    if (part->empty()) continue;
    if (!text.empty()) text += '&';
    text += *part;
  }
  return "UpYun " + std::string(op) + ":" + common::Base64(common::HmacSha1(passwordDigest, text));
}

// Unlike the unified form this one has fixed places: an empty part still leaves its "&". The
// length in the text is that of the body, "0" for a request without one.
std::string MakeRESTAuth(std::string_view op, std::string_view passwordDigest, const RESTAuthConfig& c) {
  return "UpYun " + std::string(op) + ":" +
         md5Str(c.Method + "&" + c.Uri + "&" + c.DateStr + "&" + c.LengthStr + "&" + std::string(passwordDigest));
}

// Covers the decoded URL list exactly as given, so the caller must sign the same text that it puts
// into the form body.
std::string MakePurgeAuth(std::string_view bucket, std::string_view op, std::string_view passwordDigest,
                          const PurgeAuthConfig& c) {
  return "UpYun " + std::string(bucket) + ":" + std::string(op) + ":" +
         md5Str(c.PurgeList + "&" + std::string(bucket) + "&" + c.DateStr + "&" + std::string(passwordDigest));
}

// Names and values follow one another without separators, between operator and password digest;
// the map must already hold everything that is sent, `service` included.
std::string MakeProcessAuth(std::string_view op, std::string_view passwordDigest,
                            const std::map<std::string, std::string>& kwargs) {
  std::string text(op);
  for (const auto& [k, v] : kwargs) text += k + v;  // a std::map walks in name order
  text += passwordDigest;
  return "UpYun " + std::string(op) + ":" + md5Str(text);
}

std::string unescapeUri(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    const int hi = i + 1 < s.size() ? cx_common::HexDigitValue(s[i + 1]) : -1;
    const int lo = i + 2 < s.size() ? cx_common::HexDigitValue(s[i + 2]) : -1;
    // One malformed escape returns the whole input unchanged, undoing what was decoded before it:
    // "a%20b%4" comes back as it was, not as "a b%4".
    if (hi < 0 || lo < 0) return std::string(s);
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// Pairs come out in name order with both sides escaped; an empty map gives an empty text.
std::string encodeQueryToPayload(const std::map<std::string, std::string>& kwargs) {
  std::string out;
  for (const auto& [k, v] : kwargs) {
    if (!out.empty()) out += '&';
    out += fennic::QueryEscape(k) + "=" + fennic::QueryEscape(v);
  }
  return out;
}

// Reads two different sets of headers. With `getinfo` the x-upyun-file-* headers of a HEAD answer
// describe the stored object; otherwise the standard headers of a download do, together with the
// image headers. x-upyun-file-type serves as a folder mark in the first case and as the image type
// in the second.
FileInfo parseHeaderToFileInfo(const fennic::Headers& h, bool getinfo) {
  FileInfo fi;
  for (const auto& [name, value] : h) {
    const std::string lower = Lower(name);
    // Metadata keys are stored in lower case, and the first of several equal names wins.
    if (lower.starts_with(kMetaPrefix) && !fi.Meta.contains(lower)) fi.Meta[lower] = value;
  }
  fi.ContentType = h.Get("Content-Type");
  if (getinfo) {
    fi.Size = ReadInt(h.Get("x-upyun-file-size"));
    fi.IsDir = h.Get("x-upyun-file-type") == "folder";
    // A date beyond what a time holds leaves the time unset, as an unreadable Last-Modified does.
    if (auto when = cx_common::SinceUnixEpoch(std::chrono::seconds(ReadInt(h.Get("x-upyun-file-date"))))) fi.Time = *when;
    fi.MD5 = h.Get("Content-MD5");
    return fi;
  }
  fi.Size = ReadInt(h.Get("Content-Length"));
  fi.MD5 = WithoutQuotes(h.Get("Content-Md5"));
  // The ETag stands in for the digest only when the answer has no Content-MD5.
  if (fi.MD5.empty()) fi.MD5 = WithoutQuotes(h.Get("Etag"));
  if (auto t = cx_common::ParseHTTPDate(h.Get("Last-Modified"))) fi.Time = *t;
  fi.ImgType = h.Get("x-upyun-file-type");
  fi.ImgWidth = ReadInt(h.Get("x-upyun-width"));
  fi.ImgHeight = ReadInt(h.Get("x-upyun-height"));
  fi.ImgFrames = ReadInt(h.Get("x-upyun-frames"));
  return fi;
}

// Decodes one page of a listing. A missing or null `iter` or `files` gives an empty value, and
// missing members of an entry get defaults, while a wrong type throws and fails the whole page.
Result<ListPage> parseBodyToFileInfos(std::string_view body) {
  ListPage page;
  try {
    auto j = nlohmann::json::parse(body);
    if (!j.is_object()) return Fail(ErrorKind::kUnavailable, "the listing is not a JSON object");
    if (auto it = j.find("iter"); it != j.end() && !it->is_null()) page.iter = it->get<std::string>();
    if (auto files = j.find("files"); files != j.end() && !files->is_null()) {
      for (const auto& f : *files) {
        FileInfo fi;
        fi.Name = f.value("name", std::string());
        fi.Size = common::JsonInt(f, "length", int64_t{0});
        fi.IsDir = f.value("type", std::string()) == "folder";
        auto when = cx_common::SinceUnixEpoch(std::chrono::seconds(common::JsonInt(f, "last_modified", int64_t{0})));
        // A time out of range fails the page and names the entry, whereas parseHeaderToFileInfo
        // leaves such a time unset.
        if (!when) {
          return Fail(ErrorKind::kUnavailable,
                      "the listing does not decode: last_modified of \"" + fi.Name + "\": " + when.error().Text());
        }
        fi.Time = *when;
        page.files.push_back(std::move(fi));
      }
    }
  } catch (const std::exception& e) {
    return Fail(ErrorKind::kUnavailable, std::string("the listing does not decode: ") + e.what());
  }
  // The marker for the following page goes on the last entry only, since resuming there skips
  // nothing of this page.
  if (!page.files.empty()) page.files.back().NextMarker = page.iter;
  return page;
}

// One limiter shared by the whole process. The first call fixes the rate, with 5 for anything
// below 1, and later calls get the same limiter whatever rate they pass; call_once makes the first
// use sound from several threads.
cx_common::RateLimiterPtr UssListRatelimit(int64_t rate) {
  static std::once_flag once;
  static cx_common::RateLimiterPtr limiter;
  std::call_once(once, [rate] { limiter = std::make_shared<cx_common::RateLimiter>(rate < 1 ? 5 : rate); });
  return limiter;
}

UpYun::UpYun(UpYunConfig config, ClientOptions options)
    : cfg_(std::move(config)),
      options_(std::move(options)),
      logger_(options_.logger ? *options_.logger : ::cx_logger::AppLogger()) {
  // From here on `cfg_.Password` holds the digest that the signing functions expect; hashing it
  // again would break each signature made with it.
  cfg_.Password = md5Str(cfg_.Password);
  if (cfg_.UserAgent.empty()) cfg_.UserAgent = "uss-client/" + std::string(kVersion);
  if (!options_.clock) options_.clock = cx_common::SystemClock();
  httpc_ = options_.transport;
  if (!httpc_) {
    fennic::CurlOptions co;
    co.connect_timeout = options_.connectTimeout;
    co.proxy_from_environment = false;
    httpc_ = fennic::NewCurlTransport(co);
  }
}

// Looks up a replacement for a service host; a missing or empty entry leaves the default. A
// replacement may bring its own scheme, otherwise https is put in front. REST and form callers
// append a path that starts with "/", so the entry itself should end without one.
std::string UpYun::endpoint(std::string_view defaultHost) const {
  auto it = cfg_.Hosts.find(std::string(defaultHost));
  std::string host = it != cfg_.Hosts.end() && !it->second.empty() ? it->second : std::string(defaultHost);
  if (host.starts_with("http://") || host.starts_with("https://")) return host;
  return "https://" + host;
}

// Prepares and signs a REST request. The order matters: Date and Content-MD5 go into the signature
// and must be set before it, and the path is computed once for both signature and URL. Only
// answers with a 2xx status come back as success.
Result<fennic::Response> UpYun::doRESTRequest(const cx_common::ContextPtr& ctx, restReqConfig rc) const {
  const std::string escUri = RequestPath(cfg_.Bucket, rc.uri, rc.query);
  fennic::Headers headers;
  bool hasMD5 = false;
  for (const auto& [k, v] : rc.headers) {
    // A digest given by the caller is kept and spares the hashing below; an empty one counts as
    // absent and is removed after the loop.
    if (fennic::EqualFold(k, "content-md5") && !v.empty()) hasMD5 = true;
    if (fennic::EqualFold(k, "host")) continue;  // the REST API's own name is sent below
    headers.Set(k, v);
  }
  if (!hasMD5) headers.Del("Content-MD5");
  headers.Set("Date", makeRFC1123Date(options_.clock->WallNow()));
  // The Host header stays the REST API's name even when endpoint() sends the connection to a
  // replacement host.
  headers.Set("Host", std::string(kRestHost));
  if (!hasMD5 && rc.useMD5 && rc.httpBody) {
    if (auto md5 = BodyMD5(*rc.httpBody)) headers.Set("Content-MD5", *md5);
  }
  if (deprecated_) {
    if (!headers.Has("Content-Length")) {
      // The format signed here includes the length, so it is derived from the body when the caller
      // gave none; no body, or one of unknown length, counts as 0.
      headers.Set("Content-Length",
                  std::to_string(rc.httpBody && rc.httpBody->Length() ? *rc.httpBody->Length() : 0));
    }
    headers.Set("Authorization", MakeRESTAuth(cfg_.Operator, cfg_.Password,
                                              {rc.method, escUri, headers.Get("Date"), headers.Get("Content-Length")}));
  } else {
    headers.Set("Authorization", MakeUnifiedAuth(cfg_.Operator, cfg_.Password,
                                                 {rc.method, escUri, headers.Get("Date"), "", headers.Get("Content-MD5")}));
  }
  // The transport sets the length from the body itself.
  headers.Del("Content-Length");
  auto resp = doHTTPRequest(ctx, rc.method, endpoint() + escUri, std::move(headers), rc.httpBody);
  if (!resp) return Fail(resp.error());
  if (rc.closeBody) {
    // For operations that need only the headers, the body is read to its end and replaced by an
    // empty one. A failure while reading fails the call although the status was good.
    auto drained = fennic::ReadAll(*resp->body, kMaxAnswerBytes);
    if (!drained) return Fail(drained.error());
    resp->body = fennic::StringBody("");
  }
  return resp;
}

// The common exit of all requests: it adds the user agent, applies the configured timeouts and
// turns a status outside 200 to 299 into an error. A redirect that is not followed therefore also
// counts as an error.
Result<fennic::Response> UpYun::doHTTPRequest(const cx_common::ContextPtr& ctx, std::string method, std::string url,
                                              fennic::Headers headers, fennic::BodyReaderPtr body) const {
  headers.Set("User-Agent", cfg_.UserAgent);
  fennic::Request req;
  req.method = std::move(method);
  req.url = std::move(url);
  req.headers = std::move(headers);
  req.body = std::move(body);
  req.ctx = ctx;
  req.follow_redirects = options_.followRedirects;
  req.timeouts.connect = options_.connectTimeout;
  req.timeouts.total = options_.requestTimeout;
  req.timeouts.low_speed_bytes = options_.lowSpeedBytes;
  req.timeouts.low_speed_time = options_.lowSpeedTime;
  auto resp = httpc_->Send(std::move(req));
  if (!resp) return Fail(resp.error());
  if (resp->status < 200 || resp->status > 299) return Fail(ResponseError(*resp));
  return resp;
}

// Asks with HEAD and reads the x-upyun-file-* headers. The answer does not repeat the name, so the
// path asked for is filled in.
Result<FileInfo> UpYun::GetInfo(const cx_common::ContextPtr& ctx, const std::string& path) const {
  auto resp = doRESTRequest(ctx, {.method = "HEAD", .uri = path, .closeBody = true});
  if (!resp) return Fail(errorOperation("get info", resp.error()));
  FileInfo fi = parseHeaderToFileInfo(resp->headers, true);
  fi.Name = path;
  return fi;
}

// Hands the body over unread, so the caller streams it at its own pace. The status travels along
// because a request with a Range header may be answered by 206 or by a full 200.
Result<UpYun::Body> UpYun::GetBody(const cx_common::ContextPtr& ctx, const GetObjectConfig& config) const {
  auto resp = doRESTRequest(ctx, {.method = "GET", .uri = config.Path, .headers = config.Headers});
  if (!resp) return Fail(errorOperation("get " + config.Path, resp.error()));
  Body out;
  out.info = parseHeaderToFileInfo(resp->headers, false);
  out.info.Name = config.Path;
  out.body = std::move(resp->body);
  out.status = resp->status;
  out.headers = std::move(resp->headers);
  return out;
}

// Prepares the top level and leaves the walk to listLevel. `config` is changed on the way: headers
// are added and the record count goes up. A listing that was stopped early and one that reached
// its end both return Ok; only a failure is an error.
Status UpYun::List(const cx_common::ContextPtr& ctx, GetObjectsConfig& config) const {
  if (!config.ObjectsChan) return Fail(ErrorKind::kInvalidArgument, "ObjectsChan is nil");
  // A page limit given by the caller is kept, while the folder and accept headers are overwritten,
  // since the parser needs the JSON form of the answer.
  if (!config.Headers.contains("X-List-Limit")) config.Headers["X-List-Limit"] = std::string(kDefaultListLimit);
  if (config.DescOrder) config.Headers["X-List-Order"] = "desc";
  config.Headers["X-UpYun-Folder"] = "true";
  config.Headers["Accept"] = "application/json";
  auto st = listLevel(ctx, config);
  if (!st) return Fail(st.error());
  return cx_common::Ok();
}

// False once the listing is to stop (the quit signal, a refused hand-over, the record limit), so
// that no level above goes on after a level below has stopped.
Result<bool> UpYun::listLevel(const cx_common::ContextPtr& ctx, GetObjectsConfig& config) const {
  // Asked before each try, after a failure and before each hand-over, so that a stop request ends
  // the listing quietly rather than as an error.
  auto quit = [&] { return ctx->Done() || (config.QuitChan && config.QuitChan->Done()); };
  const cx_common::RateLimiterPtr limiter = config.Limiter ? config.Limiter : UssListRatelimit();
  while (true) {
    // One page, tried again RetryPause apart (MaxPageTries tries; zero: until the context ends).
    // A quit, a 4xx answer or a body that does not read ends the tries.
    enum class Halt { kNone, kQuit, kFinal } halt = Halt::kNone;
    auto body = cx_common::Retry(
        ctx, *options_.clock, cx_common::RetryPolicy::Fixed(std::max(config.MaxPageTries, 0), config.RetryPause),
        [&](int attempt) -> Result<std::string> {
          // Assumes a quit first, so an early return, such as a limiter wait that was broken off,
          // ends as a quiet stop. The paths below that mean something else overwrite the value.
          halt = Halt::kQuit;
          if (quit()) return Fail("quit");
          if (auto st = limiter->Take(ctx); !st) return Fail(st.error());
          auto resp = doRESTRequest(ctx, {.method = "GET", .uri = config.Path, .headers = config.Headers});
          if (resp) {
            auto read = fennic::ReadAll(*resp->body, kMaxAnswerBytes);
            if (!read) {
              // A read that broke because of the quit stays a quit; any other read failure is
              // final and is not tried again.
              if (quit()) return Fail(read.error());
              halt = Halt::kFinal;
              return Fail(errorOperation("list read body", read.error()));
            }
            halt = Halt::kNone;
            return std::move(*read);
          }
          if (quit()) return Fail(resp.error());
          logger_.Error("list error", {cx_logger::String("config.Path", config.Path),
                                       cx_logger::ErrorField(resp.error())});
          const int status = resp.error().PeerStatus();
          halt = Halt::kFinal;
          // A 4xx answer would be the same next time, so it ends the tries at once, however many
          // remain.
          if (AsError(resp.error()) && status >= 400 && status <= 499) {
            return Fail(errorOperation("list return 4xx", resp.error()));
          }
          // The last permitted try keeps `halt` at kFinal, which turns the failure into a reported
          // error. With MaxPageTries 3, tries 1 and 2 fall through to kNone and are repeated, and
          // the third returns here.
          if (config.MaxPageTries > 0 && attempt >= config.MaxPageTries) {
            return Fail(errorOperation("list", resp.error()));
          }
          halt = Halt::kNone;
          return Fail(resp.error());
        },
        [&](const cx_common::Error&, int) {
          return halt == Halt::kNone ? cx_common::RetryVerdict::Again() : cx_common::RetryVerdict::Stop();
        });
    if (!body) {
      if (halt == Halt::kFinal) return Fail(body.error());
      return false;  // a quit, or the context ended during a pause
    }
    auto page = parseBodyToFileInfos(*body);
    if (!page) return Fail(errorOperation("list read body", page.error()));
    for (FileInfo& fi : page->files) {
      if (auto it = config.Headers.find("x-list-iter"); it != config.Headers.end()) fi.Marker = it->second;
      // Names are built relative to the start of the listing: below "photos" the entry "2024"
      // becomes "photos/2024". At the top level the name stays as it is.
      const std::string base = config.rootDir.empty() ? fi.Name : CleanPath(config.rootDir + "/" + fi.Name);
      // Level counts from 0 and -1 lifts the limit. MaxListLevel 1 stays in the first directory
      // (0+1 < 1 fails), 2 goes one directory deeper. SkipDir is asked only about directories that
      // the level allows.
      if (fi.IsDir && (config.MaxListLevel == -1 || config.level + 1 < config.MaxListLevel) &&
          !(config.SkipDir && config.SkipDir(base))) {
        // The lower level gets fresh headers, because the iterator of this level's page would be
        // meaningless in another directory. The record count is carried along, so MaxListObjects
        // limits the whole tree and not each directory.
        GetObjectsConfig sub;
        sub.Path = CleanPath(config.Path) + "/" + fi.Name;
        sub.rootDir = base;
        sub.level = config.level + 1;
        sub.ObjectsChan = config.ObjectsChan;
        sub.QuitChan = config.QuitChan;
        sub.MaxListObjects = config.MaxListObjects;
        sub.MaxListTries = config.MaxListTries;
        sub.MaxListLevel = config.MaxListLevel;
        sub.DescOrder = config.DescOrder;
        sub.SkipDir = config.SkipDir;
        sub.MaxPageTries = config.MaxPageTries;
        sub.RetryPause = config.RetryPause;
        sub.Limiter = limiter;
        sub.objNum = config.objNum;
        sub.try_ = config.try_;
        sub.Headers = {{"X-UpYun-Folder", "true"}, {"Accept", "application/json"},
                       {"X-List-Limit", std::string(kDefaultListLimit)}};
        if (config.DescOrder) sub.Headers["X-List-Order"] = "desc";
        // Contents come before their directory: the recursion finishes first, and only then is the
        // directory's own entry handed over.
        auto more = listLevel(ctx, sub);
        if (!more) return more;
        // An unchanged count means that nothing was handed over from below, which marks the
        // directory as empty.
        if (sub.objNum == config.objNum) fi.IsEmptyDir = true;
        config.objNum = sub.objNum;
        config.try_ = sub.try_;
        if (!*more) return false;
      }
      if (config.level > 0) fi.Name = base;
      if (quit()) {
        logger_.Info("nilClose, config.QuitChan", {});
        return false;
      }
      // The entry is moved away here, so `fi` must not be read afterwards; false from the receiver
      // ends the entire listing.
      if (!config.ObjectsChan(std::move(fi))) {
        logger_.Info("nilClose, config.QuitChan", {});
        return false;
      }
      ++config.objNum;
      // Checked after counting, so with a limit of 2 the second record is still delivered and then
      // the listing stops. Zero or less means no limit.
      if (config.MaxListObjects > 0 && config.objNum >= config.MaxListObjects) {
        logger_.Info("nilClose, config.MaxListObjects > 0 && config.objNum >= config.MaxListObjects", {});
        return false;
      }
    }
    // Tested only after the page's records were handed over, since the page that carries the end
    // mark can itself hold entries.
    if (page->iter == kEndIter) {
      logger_.Info("nilClose, iter is g2gCZAAEbmV4dGQAA2VvZg", {});
      return true;
    }
    // The next round of the loop asks for the following page of the same directory.
    config.Headers["X-List-Iter"] = page->iter;
  }
}

// ---- further operations -------------------------------------------------------------------

Result<FileInfo> UpYun::Get(const cx_common::ContextPtr& ctx, GetObjectConfig config) const {
  std::shared_ptr<int> file;
  if (!config.LocalPath.empty()) {
    auto f = OpenFile(config.LocalPath, O_WRONLY | O_CREAT | O_TRUNC);
    if (!f) return Fail(errorOperation("create file", f.error()));
    file = *f;
    // Replaces any Writer of the caller. The lambda holds a share of the descriptor, so the file
    // stays open while the configuration lives.
    config.Writer = [file](std::string_view data) -> Status {
      // write may accept fewer bytes than offered; the loop goes on with the rest until the chunk
      // is stored.
      while (!data.empty()) {
        const ssize_t n = ::write(*file, data.data(), data.size());
        if (n < 0) return Fail(ErrorKind::kInternal, std::strerror(errno));
        data.remove_prefix(static_cast<size_t>(n));
      }
      return cx_common::Ok();
    };
  }
  if (!config.Writer) return Fail(ErrorKind::kInvalidArgument, "no writer");
  auto resp = doRESTRequest(ctx, {.method = "GET", .uri = config.Path});
  if (!resp) return Fail(errorOperation("get " + config.Path, resp.error()));
  FileInfo fi = parseHeaderToFileInfo(resp->headers, false);
  fi.Name = config.Path;
  // The announced length is discarded and the size counted from the bytes really written, which
  // the caller can then rely on.
  fi.Size = 0;
  std::vector<char> buf(64 * 1024);
  while (true) {
    auto n = resp->body->Read(buf);
    if (!n) return Fail(errorOperation("io copy", n.error()));
    if (*n == 0) break;
    if (auto st = config.Writer(std::string_view(buf.data(), *n)); !st) return Fail(errorOperation("io copy", st.error()));
    fi.Size += static_cast<int64_t>(*n);
  }
  return fi;
}

// Chooses the source of the body: a local file replaces a given Reader, and with neither an empty
// object is stored. A resumable upload needs a local file, because its parts must be readable
// again at any offset.
Status UpYun::Put(const cx_common::ContextPtr& ctx, PutObjectConfig config) const {
  std::shared_ptr<int> file;
  if (!config.LocalPath.empty()) {
    auto f = OpenFile(config.LocalPath, O_RDONLY);
    if (!f) return Fail(errorOperation("open file", f.error()));
    file = *f;
    if (config.UseResumeUpload) return resumePut(ctx, config);
    auto size = FileSize(*file);
    if (!size) return Fail(errorOperation("stat", size.error()));
    // The size is fixed at this moment; should the file shrink during the upload, FileWindow
    // reports an error instead of sending fewer bytes.
    config.Reader = std::make_shared<FileWindow>(file, 0, *size);
  }
  if (config.UseResumeUpload) return Fail(ErrorKind::kInvalidArgument, "resume upload needs a local file");
  if (!config.Reader) config.Reader = fennic::StringBody("");
  auto resp = doRESTRequest(ctx, {.method = "PUT", .uri = config.Path, .headers = config.Headers, .closeBody = true,
                                  .httpBody = config.Reader, .useMD5 = config.UseMD5});
  if (!resp) return Fail(errorOperation("put " + config.Path, resp.error()));
  return cx_common::Ok();
}

// Settles the part size before anything is sent. Zero or less becomes kPartUnit, while a smaller
// or uneven size is refused rather than rounded.
Result<int64_t> getPartInfo(int64_t partSize, int64_t contentLength) {
  if (partSize <= 0) partSize = kPartUnit;
  if (partSize < kPartUnit) {
    return Fail(ErrorKind::kInvalidArgument, "The minimum of part size is " + std::to_string(kPartUnit));
  }
  if (partSize % kPartUnit != 0) {
    return Fail(ErrorKind::kInvalidArgument, "The part size is a multiple of " + std::to_string(kPartUnit));
  }
  // Division rounded up: one byte more than a full part gives (P+1+P-1)/P = 2 parts, and an empty
  // content gives 0.
  const int64_t parts = (contentLength + partSize - 1) / partSize;
  if (parts > kMaxParts) {
    return Fail(ErrorKind::kInvalidArgument, "The maximum part number is  " + std::to_string(kMaxParts));
  }
  return partSize;
}

// Uploads a local file in parts: initiate, send the parts in order, complete. The file is opened
// once here, and all windows share that descriptor.
Status UpYun::resumePut(const cx_common::ContextPtr& ctx, const PutObjectConfig& config) const {
  auto f = OpenFile(config.LocalPath, O_RDONLY);
  if (!f) return Fail(errorOperation("open file", f.error()));
  auto size = FileSize(**f);
  if (!size) return Fail(errorOperation("stat", size.error()));
  if (*size < kMinResumeSize) {
    PutObjectConfig plain = config;
    // Without clearing the flag, Put would come straight back here for the same small file and
    // never end.
    plain.UseResumeUpload = false;
    return Put(ctx, std::move(plain));
  }
  const int64_t partSize = config.ResumePartSize == 0 ? kPartUnit : config.ResumePartSize;
  auto headers = config.Headers;
  auto ct = headers.find("Content-Type");
  auto upload = InitMultipartUpload(ctx, {.Path = config.Path, .PartSize = partSize, .ContentLength = *size,
                                          .ContentType = ct == headers.end() ? "" : ct->second, .OrderUpload = true});
  if (!upload) return Fail(upload.error());
  int id = 0;
  // Steps by the part size that the initiation settled on. A file of two and a half parts gives
  // ids 0, 1 and 2, the last with half a part; ids have to stay consecutive because the upload was
  // opened as ordered.
  for (int64_t off = 0; off < *size; off += upload->PartSize, ++id) {
    const int64_t len = std::min(upload->PartSize, *size - off);
    auto window = std::make_shared<FileWindow>(*f, off, len);
    // MaxResumePutTries tries back to back (zero: until one goes through), each from the part's
    // start; an ended context ends them.
    auto st = cx_common::Retry(
        cx_common::Background(), *options_.clock,
        cx_common::RetryPolicy::Fixed(std::max(config.MaxResumePutTries, 0), cx_common::Duration::zero()),
        [&](int attempt) {
          if (attempt > 1) (void)window->Rewind();  // a file window always starts again
          return UploadPart(ctx, *upload, {.Reader = window, .PartSize = len, .PartID = id});
        },
        [&](const cx_common::Error&, int) {
          return ctx->Done() ? cx_common::RetryVerdict::Stop() : cx_common::RetryVerdict::Again();
        });
    if (!st) return Fail(st.error());
  }
  CompleteMultipartUploadConfig done;
  if (config.UseMD5) {
    // The digest covers the complete file, not its parts, so the file is read once more after the
    // parts have gone out.
    FileWindow whole(*f, 0, *size);
    auto md5 = BodyMD5(whole);
    if (!md5) return Fail(errorOperation("stat", cx_common::Error("cannot read the file again")));
    done.Md5 = *md5;
  }
  return CompleteMultipartUpload(ctx, *upload, done);
}

// First stage of a multipart upload. The service's id comes back in a header, and together with
// path and settled part size it forms the handle that the later stages need.
Result<InitMultipartUploadResult> UpYun::InitMultipartUpload(const cx_common::ContextPtr& ctx,
                                                             const InitMultipartUploadConfig& config) const {
  auto partSize = getPartInfo(config.PartSize, config.ContentLength);
  if (!partSize) return Fail(partSize.error());
  std::map<std::string, std::string> h = {{"X-Upyun-Multi-Stage", "initiate"},
                                          {"X-Upyun-Multi-Type", config.ContentType},
                                          {"X-Upyun-Multi-Part-Size", std::to_string(*partSize)}};
  // The total length is announced only when it is known; 0 counts as unknown.
  if (config.ContentLength > 0) h["X-Upyun-Multi-Length"] = std::to_string(config.ContentLength);
  if (!config.OrderUpload) h["X-Upyun-Multi-Disorder"] = "true";
  auto resp = doRESTRequest(ctx, {.method = "PUT", .uri = config.Path, .headers = h, .closeBody = true});
  if (!resp) return Fail(errorOperation("init multipart", resp.error()));
  return InitMultipartUploadResult{resp->headers.Get("X-Upyun-Multi-Uuid"), config.Path, *partSize};
}

// Sends one part under the handle from InitMultipartUpload. The Content-Length entry serves the
// signature that includes the length and is removed before sending, so PartSize has to equal the
// length of Reader.
Status UpYun::UploadPart(const cx_common::ContextPtr& ctx, const InitMultipartUploadResult& upload,
                         const UploadPartConfig& config) const {
  std::map<std::string, std::string> h = {{"X-Upyun-Multi-Stage", "upload"},
                                          {"X-Upyun-Multi-Uuid", upload.UploadID},
                                          {"X-Upyun-Part-Id", std::to_string(config.PartID)},
                                          {"Content-Length", std::to_string(config.PartSize)}};
  auto resp = doRESTRequest(ctx, {.method = "PUT", .uri = upload.Path, .headers = h, .closeBody = true,
                                  .httpBody = config.Reader});
  if (!resp) return Fail(errorOperation("upload multipart", resp.error()));
  return cx_common::Ok();
}

// Last stage, to be called after all parts were accepted. The digest of the whole object is
// optional and goes along only when given.
Status UpYun::CompleteMultipartUpload(const cx_common::ContextPtr& ctx, const InitMultipartUploadResult& upload,
                                      const CompleteMultipartUploadConfig& config) const {
  std::map<std::string, std::string> h = {{"X-Upyun-Multi-Stage", "complete"}, {"X-Upyun-Multi-Uuid", upload.UploadID}};
  if (!config.Md5.empty()) h["X-Upyun-Multi-Md5"] = config.Md5;
  auto resp = doRESTRequest(ctx, {.method = "PUT", .uri = upload.Path, .headers = h, .closeBody = true});
  if (!resp) return Fail(errorOperation("complete multipart", resp.error()));
  return cx_common::Ok();
}

// Lists uploads that were begun. The prefix travels Base64-encoded, which lets a header carry
// arbitrary bytes. An answer without `files` is an error, whereas missing members of an entry get
// defaults.
Result<ListMultipartUploadResult> UpYun::ListMultipartUploads(const cx_common::ContextPtr& ctx,
                                                              const ListMultipartConfig& config) const {
  std::map<std::string, std::string> h = {{"X-Upyun-List-Type", "multi"}};
  if (!config.Prefix.empty()) h["X-Upyun-List-Prefix"] = cx_common::EncodeBase64(config.Prefix);
  if (config.Limit > 0) h["X-Upyun-List-Limit"] = std::to_string(config.Limit);
  auto resp = doRESTRequest(ctx, {.method = "GET", .uri = "/", .headers = h});
  if (!resp) return Fail(errorOperation("list multipart", resp.error()));
  auto body = fennic::ReadAll(*resp->body, kMaxAnswerBytes);
  if (!body) return Fail(errorOperation("list multipart read body", body.error()));
  ListMultipartUploadResult out;
  try {
    for (const auto& f : nlohmann::json::parse(*body).at("files")) {
      out.Files.push_back({f.value("key", std::string()), f.value("uuid", std::string()), f.value("completed", false),
                           common::JsonInt(f, "created_at", int64_t{0})});
    }
  } catch (const std::exception& e) {
    return Fail(errorOperation("list multipart read body", cx_common::Error(ErrorKind::kUnavailable, e.what())));
  }
  return out;
}

// Lists the parts stored for one upload. A BeginID of 0 is the start anyway and is not sent; an
// answer without `parts` is an error and not an empty list.
Result<ListUploadedPartsResult> UpYun::ListMultipartParts(const cx_common::ContextPtr& ctx,
                                                          const InitMultipartUploadResult& upload,
                                                          const ListMultipartPartsConfig& config) const {
  std::map<std::string, std::string> h = {{"X-Upyun-Multi-Uuid", upload.UploadID}};
  if (config.BeginID > 0) h["X-Upyun-Part-Id"] = std::to_string(config.BeginID);
  auto resp = doRESTRequest(ctx, {.method = "GET", .uri = upload.Path, .headers = h});
  if (!resp) return Fail(errorOperation("list multipart parts", resp.error()));
  auto body = fennic::ReadAll(*resp->body, kMaxAnswerBytes);
  if (!body) return Fail(errorOperation("list multipart parts read body", body.error()));
  ListUploadedPartsResult out;
  try {
    for (const auto& p : nlohmann::json::parse(*body).at("parts")) {
      out.Parts.push_back({p.value("etag", std::string()), common::JsonInt(p, "size", int64_t{0}), common::JsonInt(p, "id", 0)});
    }
  } catch (const std::exception& e) {
    return Fail(errorOperation("list multipart parts read body", cx_common::Error(ErrorKind::kUnavailable, e.what())));
  }
  return out;
}

// Each option adds its header only when set, so a plain call deletes a single object without any
// extra header.
Status UpYun::Delete(const cx_common::ContextPtr& ctx, const DeleteObjectConfig& config) const {
  std::map<std::string, std::string> h;
  if (config.Async) h["x-upyun-async"] = "true";
  if (config.Folder) h["x-upyun-folder"] = "true";
  auto resp = doRESTRequest(ctx, {.method = "DELETE", .uri = config.Path, .headers = h, .closeBody = true});
  if (!resp) return Fail(errorOperation("delete", resp.error()));
  return cx_common::Ok();
}

// Shared body of Move and Copy: a PUT on the destination whose header names the source. The source
// is written with its bucket and escaped, so "a b" in bucket "bk" becomes "/bk/a%20b"; source and
// destination both lie in the configured bucket.
Status UpYun::sourceOp(const cx_common::ContextPtr& ctx, const MoveObjectConfig& config, std::string_view header,
                       std::string_view word) const {
  auto h = config.Headers;
  h[std::string(header)] = CleanPath("/" + cfg_.Bucket + "/" + escapeUri(config.SrcPath));
  auto resp = doRESTRequest(ctx, {.method = "PUT", .uri = config.DestPath, .headers = h, .closeBody = true});
  if (!resp) return Fail(errorOperation(word, resp.error()));
  return cx_common::Ok();
}

Status UpYun::Move(const cx_common::ContextPtr& ctx, const MoveObjectConfig& config) const {
  return sourceOp(ctx, config, "X-Upyun-Move-Source", "move source");
}

Status UpYun::Copy(const cx_common::ContextPtr& ctx, const CopyObjectConfig& config) const {
  return sourceOp(ctx, config, "X-Upyun-Copy-Source", "copy source");
}

// A POST without a body; the folder headers alone tell the service to create a directory instead
// of an object.
Status UpYun::Mkdir(const cx_common::ContextPtr& ctx, const std::string& path) const {
  auto resp = doRESTRequest(ctx, {.method = "POST", .uri = path, .headers = {{"folder", "true"}, {"x-upyun-folder", "true"}},
                                  .closeBody = true});
  if (!resp) return Fail(errorOperation("mkdir " + path, resp.error()));
  return cx_common::Ok();
}

// The metadata itself travels in the headers, and the query says how to apply it, with "merge"
// when no operation is named. doRESTRequest puts the query into the signed path.
Status UpYun::ModifyMetadata(const cx_common::ContextPtr& ctx, const ModifyMetadataConfig& config) const {
  const std::string op = config.Operation.empty() ? "merge" : config.Operation;
  auto resp = doRESTRequest(ctx, {.method = "PATCH", .uri = config.Path, .query = "metadata=" + op,
                                  .headers = config.Headers, .closeBody = true});
  if (!resp) return Fail(errorOperation("modify metadata", resp.error()));
  return cx_common::Ok();
}

// Asks the bucket's root for its usage. The answer is a bare number, so 1024 bytes are enough to
// read it.
Result<int64_t> UpYun::Usage(const cx_common::ContextPtr& ctx) const {
  auto resp = doRESTRequest(ctx, {.method = "GET", .uri = "/", .query = "usage"});
  if (!resp) return Fail(errorOperation("usage", resp.error()));
  auto body = fennic::ReadAll(*resp->body, 1024);
  if (!body) return Fail(errorOperation("read body", body.error()));
  std::string text = *body;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  // Up to 18 digits fit an int64_t without overflow. The check comes first because ReadInt answers
  // 0 for bad input, which would look like an empty bucket.
  bool digits = !text.empty() && text.size() <= 18;
  for (char c : text) digits = digits && c >= '0' && c <= '9';
  if (!digits) {
    return Fail(errorOperation("parse int", cx_common::Error(ErrorKind::kUnavailable, "\"" + text + "\" is no number")));
  }
  return ReadInt(text);
}

// ---- form upload, purge and processing ----------------------------------------------------

Result<FormUploadResp> UpYun::FormUpload(const cx_common::ContextPtr& ctx, const FormUploadConfig& config) const {
  if (config.LocalPath.empty()) return Fail(errorOperation("form", cx_common::Error(ErrorKind::kInvalidArgument, "no local file")));
  auto file = OpenFile(config.LocalPath, O_RDONLY);
  if (!file) return Fail(errorOperation("form", file.error()));
  auto size = FileSize(**file);
  if (!size) return Fail(errorOperation("form", size.error()));

  nlohmann::json options(nlohmann::json::value_t::object);
  // The caller's free options go in first, so the named settings below replace equal keys; the
  // bucket is set last and cannot be overridden.
  for (const auto& [k, v] : config.Options) options[k] = v;
  if (!config.SaveKey.empty()) options["save-key"] = config.SaveKey;
  if (!config.NotifyUrl.empty()) options["notify-url"] = config.NotifyUrl;
  if (config.ExpireAfterSec > 0) {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(options_.clock->WallNow().time_since_epoch());
    // The policy wants a moment and not a duration: with the clock at 1700000000 and 600 seconds,
    // the value is 1700000600.
    options["expiration"] = now.count() + config.ExpireAfterSec;
  }
  if (!config.Apps.empty()) options["apps"] = config.Apps;
  options["bucket"] = cfg_.Bucket;
  auto policyJSON = DumpJSON(options);
  if (!policyJSON) return Fail(errorOperation("form", policyJSON.error()));
  // The same encoded text is sent as a field and signed, so it is made once; encoding the options
  // again after a change would invalidate the signature.
  const std::string policy = cx_common::EncodeBase64(*policyJSON);
  const std::string uri = "/" + escapeUri(cfg_.Bucket);

  std::vector<std::pair<std::string, std::string>> fields = {{"policy", policy}};
  if (deprecated_) {
    fields.emplace_back("signature", md5Str(policy + "&" + cfg_.Secret));
  } else {
    // An option that is missing or not a text gives an empty part, which MakeUnifiedAuth then
    // leaves out of the signed text.
    auto text = [&](const char* name) {
      auto it = options.find(name);
      return it != options.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    fields.emplace_back("authorization",
                        MakeUnifiedAuth(cfg_.Operator, cfg_.Password, {"POST", uri, text("date"), policy, text("content-md5")}));
  }
  const std::string boundary = NewBoundary();
  std::string head;
  for (const auto& [name, value] : fields) {
    head += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
  }
  // Without a slash find_last_of gives npos, and npos + 1 wraps to 0, so a bare file name is kept
  // whole.
  const std::string base = config.LocalPath.substr(config.LocalPath.find_last_of('/') + 1);
  head += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + QuotedParam(base) +
          "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
  // Only the form text is held in memory, while the file is streamed between its head and the
  // closing boundary. The three lengths are known, so the request can announce its total size.
  auto body = std::make_shared<JoinedBody>(std::vector<fennic::BodyReaderPtr>{
      fennic::StringBody(head), std::make_shared<FileWindow>(*file, 0, *size),
      fennic::StringBody("\r\n--" + boundary + "--\r\n")});

  fennic::Headers headers;
  headers.Set("Host", std::string(kRestHost));
  headers.Set("Content-Type", "multipart/form-data; boundary=" + boundary);
  auto resp = doHTTPRequest(ctx, "POST", endpoint() + uri, std::move(headers), body);
  if (!resp) return Fail(errorOperation("form", resp.error()));
  auto text = fennic::ReadAll(*resp->body, kMaxAnswerBytes);
  if (!text) return Fail(errorOperation("form read body", text.error()));
  auto j = ParseJSON(*text);
  if (!j) return Fail(errorOperation("form read body", j.error()));
  if (!j->is_object()) return Fail(errorOperation("form read body", BadAnswer("the answer is no JSON object")));
  FormUploadResp out;
  try {
    out.Code = common::JsonInt(*j, "code", 0);
    out.Msg = j->value("message", std::string());
    out.Url = j->value("url", std::string());
    out.Timestamp = common::JsonInt(*j, "time", int64_t{0});
    out.ImgWidth = common::JsonInt(*j, "image-width", 0);
    out.ImgHeight = common::JsonInt(*j, "image-height", 0);
    out.ImgFrames = common::JsonInt(*j, "image-frames", 0);
    out.ImgType = j->value("image-type", std::string());
    out.Sign = j->value("sign", std::string());
    if (auto ids = j->find("task_ids"); ids != j->end() && !ids->is_null()) out.Taskids = ids->get<std::vector<std::string>>();
  } catch (const std::exception& e) {
    return Fail(errorOperation("form read body", BadAnswer(e.what())));
  }
  // The answer's own code speaks for the upload: a refusal inside a 2xx answer is no success.
  if (j->contains("code") && (out.Code < 200 || out.Code > 299)) {
    auto e = std::make_shared<Error>();
    e->Code = out.Code;
    e->Message = out.Msg;
    e->Operation = "form";
    e->StatusCode = resp->status;
    e->Header = resp->headers;
    e->Body = *text;
    const std::string msg = e->Text();
    return Fail(cx_common::Error::Peer(resp->status, msg).WithDetail(std::move(e)));
  }
  return out;
}

Result<std::vector<std::string>> UpYun::Purge(const cx_common::ContextPtr& ctx, const std::vector<std::string>& urls) const {
  if (urls.empty()) return Fail(errorOperation("purge", cx_common::Error(ErrorKind::kInvalidArgument, "no URLs")));
  // The URLs are joined first and decoded together, which is why the line breaks are counted
  // afterwards: two URLs must leave exactly one.
  const std::string list = unescapeUri(Joined(urls, "\n"));
  // The service reads one URL a line: a line break decoded from inside a URL would name URLs
  // the caller never gave.
  if (std::count(list.begin(), list.end(), '\n') != static_cast<std::ptrdiff_t>(urls.size() - 1) ||
      list.find('\r') != std::string::npos) {
    return Fail(errorOperation("purge", cx_common::Error(ErrorKind::kInvalidArgument, "a URL holds a line break")));
  }
  const std::string date = makeRFC1123Date(options_.clock->WallNow());
  fennic::Headers headers;
  headers.Set("Host", std::string(kPurgeHost));
  headers.Set("Content-Type", "application/x-www-form-urlencoded;charset=utf-8");
  headers.Set("Date", date);
  // Signs the decoded list; the form body carries the same list, escaped for transport only.
  headers.Set("Authorization", MakePurgeAuth(cfg_.Bucket, cfg_.Operator, cfg_.Password, {list, date}));
  auto resp = doHTTPRequest(ctx, "POST", endpoint(kPurgeHost) + std::string(kPurgePath), std::move(headers),
                            fennic::StringBody(encodeQueryToPayload({{"purge", list}})));
  if (!resp) return Fail(errorOperation("purge", resp.error()));
  auto text = fennic::ReadAll(*resp->body, kMaxAnswerBytes);
  if (!text) return Fail(errorOperation("purge read body", text.error()));
  auto j = ParseJSON(*text);
  if (!j) return Fail(errorOperation("purge read body", j.error()));
  // Without the member the answer says nothing of which URLs were taken: no success to report.
  auto invalid = j->is_object() ? j->find("invalid_domain_of_url") : j->end();
  if (!j->is_object() || invalid == j->end()) {
    return Fail(errorOperation("purge read body", BadAnswer("the answer has no invalid_domain_of_url")));
  }
  std::vector<std::string> out;
  // Null means that the service objected to no URL. The result lists the URLs it reported, so an
  // empty list is the full success.
  if (invalid->is_null()) return out;
  if (!invalid->is_array()) return Fail(errorOperation("purge read body", BadAnswer("invalid_domain_of_url is no list")));
  for (const auto& u : *invalid) {
    if (!u.is_string()) return Fail(errorOperation("purge read body", BadAnswer("invalid_domain_of_url holds no text")));
    out.push_back(u.get<std::string>());
  }
  return out;
}

// Signs and sends one processing call and returns the parsed JSON of whatever kind; the callers
// check its shape. Methods other than GET and POST are refused before anything is sent.
Result<nlohmann::json> UpYun::doProcessRequest(const cx_common::ContextPtr& ctx, std::string_view method,
                                               std::string_view uri, std::map<std::string, std::string> kwargs) const {
  if (method != "GET" && method != "POST") {
    return Fail(errorOperation("process", cx_common::Error(ErrorKind::kInvalidArgument, "Unknown method")));
  }
  // Keeps a `service` that the caller has set. It must come before the payload is made, because
  // both payload and signature are derived from `kwargs`.
  kwargs.try_emplace("service", cfg_.Bucket);
  const std::string payload = encodeQueryToPayload(kwargs);
  std::string path(uri);
  fennic::BodyReaderPtr body;
  if (method == "GET") {
    // For GET the parameters join the path, so the unified signature, which covers the path,
    // includes them; for POST they form the body.
    path += (path.find('?') == std::string::npos ? "?" : "&") + payload;
  } else {
    body = fennic::StringBody(payload);
  }
  const std::string date = makeRFC1123Date(options_.clock->WallNow());
  fennic::Headers headers;
  headers.Set("Host", std::string(kProcessHost));
  headers.Set("Date", date);
  headers.Set("Content-Type", "application/x-www-form-urlencoded");
  headers.Set("Authorization", deprecated_ ? MakeProcessAuth(cfg_.Operator, cfg_.Password, kwargs)
                                           : MakeUnifiedAuth(cfg_.Operator, cfg_.Password,
                                                             {std::string(method), path, date, "", ""}));
  auto resp = doHTTPRequest(ctx, std::string(method), endpoint(kProcessHost) + path, std::move(headers), body);
  if (!resp) return Fail(errorOperation("process", resp.error()));
  auto text = fennic::ReadAll(*resp->body, kMaxAnswerBytes);
  if (!text) return Fail(errorOperation("process read body", text.error()));
  auto j = ParseJSON(*text);
  if (!j) return Fail(errorOperation("process read body", j.error()));
  return j;
}

// Submits the tasks as Base64-encoded JSON in a form field and returns the ids with which
// GetProgress and GetResult ask later.
Result<std::vector<std::string>> UpYun::CommitTasks(const cx_common::ContextPtr& ctx, const CommitTasksConfig& config) const {
  auto tasks = DumpJSON(nlohmann::json(config.Tasks));
  if (!tasks) return Fail(errorOperation("process", tasks.error()));
  std::map<std::string, std::string> kwargs = {{"app_name", config.AppName},
                                               {"tasks", cx_common::EncodeBase64(*tasks)},
                                               {"notify_url", config.NotifyUrl},
                                               {"source", config.Source}};
  if (!config.Accept.empty()) kwargs["accept"] = config.Accept;
  auto j = doProcessRequest(ctx, "POST", "/pretreatment/", std::move(kwargs));
  if (!j) return Fail(j.error());
  std::vector<std::string> ids;
  if (!j->is_array()) return Fail(errorOperation("process read body", BadAnswer("the answer is no list of task ids")));
  for (const auto& id : *j) {
    if (!id.is_string()) return Fail(errorOperation("process read body", BadAnswer("a task id is no text")));
    ids.push_back(id.get<std::string>());
  }
  // One id per task: fewer would leave a task the caller cannot follow.
  if (ids.size() != config.Tasks.size()) {
    return Fail(errorOperation("process read body", BadAnswer(std::to_string(ids.size()) + " task ids for " +
                                                              std::to_string(config.Tasks.size()) + " tasks")));
  }
  return ids;
}

// Common part of GetProgress and GetResult: sends the ids and returns a copy of the `tasks`
// object, keyed by task id.
Result<nlohmann::json> UpYun::processTasks(const cx_common::ContextPtr& ctx, std::string_view uri,
                                           const std::vector<std::string>& taskIds) const {
  // The ids go as one comma-separated field: an empty one or one with a comma in it would ask
  // for tasks the caller never named.
  if (taskIds.empty()) return Fail(errorOperation("process", cx_common::Error(ErrorKind::kInvalidArgument, "no task ids")));
  for (const std::string& id : taskIds) {
    if (id.empty() || id.find(',') != std::string::npos) {
      return Fail(errorOperation("process", cx_common::Error(ErrorKind::kInvalidArgument, "a task id is empty or holds a comma")));
    }
  }
  auto j = doProcessRequest(ctx, "GET", uri, {{"task_ids", Joined(taskIds, ",")}});
  if (!j) return Fail(j.error());
  auto tasks = j->is_object() ? j->find("tasks") : j->end();
  if (!j->is_object() || tasks == j->end()) return Fail(ErrorKind::kUnavailable, "no tasks");
  if (!tasks->is_object()) return Fail(errorOperation("process read body", BadAnswer("tasks is no JSON object")));
  return *tasks;
}

Result<std::map<std::string, std::map<std::string, int>>> UpYun::GetProgress(
    const cx_common::ContextPtr& ctx, const std::vector<std::string>& taskIds) const {
  auto tasks = processTasks(ctx, "/status/", taskIds);
  if (!tasks) return Fail(tasks.error());
  std::map<std::string, std::map<std::string, int>> out;
  for (const auto& [id, progress] : tasks->items()) {
    // The entry is created before the null check, so a task without progress still appears in the
    // result, with an empty map.
    auto& entry = out[id];
    if (progress.is_null()) continue;  // a task the service knows nothing of yet
    if (!progress.is_object()) return Fail(errorOperation("process read body", BadAnswer("the progress of " + id + " is no JSON object")));
    for (const auto& [k, v] : progress.items()) {
      // The range is checked before the value is narrowed to int; a number such as 3000000000 is
      // reported as an error instead of being cut.
      if (!v.is_number_integer() || v.get<int64_t>() < INT32_MIN || v.get<int64_t>() > INT32_MAX) {
        return Fail(errorOperation("process read body", BadAnswer("the progress of " + id + " holds no whole number")));
      }
      entry[k] = v.get<int>();
    }
  }
  return out;
}

// A null result becomes an empty object, so callers can look up members without a special case for
// unfinished tasks.
Result<std::map<std::string, nlohmann::json>> UpYun::GetResult(const cx_common::ContextPtr& ctx,
                                                               const std::vector<std::string>& taskIds) const {
  auto tasks = processTasks(ctx, "/result/", taskIds);
  if (!tasks) return Fail(tasks.error());
  std::map<std::string, nlohmann::json> out;
  for (const auto& [id, result] : tasks->items()) {
    if (!result.is_null() && !result.is_object()) {
      return Fail(errorOperation("process read body", BadAnswer("the result of " + id + " is no JSON object")));
    }
    out[id] = result.is_null() ? nlohmann::json::object() : result;
  }
  return out;
}

// Turns each of the three task kinds into a path and a JSON body and sends them to the synchronous
// processing host; the answer must be a JSON object.
Result<nlohmann::json> UpYun::CommitSyncTasks(const cx_common::ContextPtr& ctx, const SyncTask& task) const {
  nlohmann::json kwargs(nlohmann::json::value_t::object);
  std::string taskUri;
  if (const auto* create = std::get_if<LiveauditCreateTask>(&task)) {
    taskUri = "/liveaudit/create";
    // A list of pairs whose first items are texts builds a JSON object here, not an array.
    kwargs = {{"source", create->Source}, {"save_as", create->SaveAs}, {"notify_url", create->NotifyUrl},
              {"service", cfg_.Bucket}};
    if (!create->Interval.empty()) kwargs["interval"] = create->Interval;
    if (create->Resize) kwargs["resize"] = create->Resize;
  } else if (const auto* cancel = std::get_if<LiveauditCancelTask>(&task)) {
    taskUri = "/liveaudit/cancel";
    kwargs = {{"task_id", cancel->TaskId}, {"service", cfg_.Bucket}};
  } else {
    const auto& common = std::get<SyncCommonTask>(task);
    taskUri = common.TaskUri;
    for (const auto& [k, v] : common.Kwargs) kwargs[k] = v;
    // Unlike the two liveaudit kinds, a common task may name its own service; the bucket is only
    // the default.
    if (!kwargs.contains("service")) kwargs["service"] = cfg_.Bucket;
  }
  auto payload = DumpJSON(kwargs);
  if (!payload) {
    return Fail(errorOperation("sync process", cx_common::Error(ErrorKind::kInvalidArgument,
                                                                "can't encode the json: " + payload.error().Text())));
  }
  const std::string path = CleanPath("/" + escapeUri(cfg_.Bucket) + "/" + escapeUri(taskUri));
  const std::string date = makeRFC1123Date(options_.clock->WallNow());
  // Taken over the exact bytes that are sent. It appears in the header and in the signature, so
  // the payload must not change after this point.
  const std::string md5 = md5Str(*payload);
  fennic::Headers headers;
  headers.Set("Host", std::string(kSyncProcessHost));
  headers.Set("Date", date);
  headers.Set("Content-Type", "application/json");
  headers.Set("Content-MD5", md5);
  headers.Set("Authorization", MakeUnifiedAuth(cfg_.Operator, cfg_.Password, {"POST", path, date, "", md5}));
  auto resp = doHTTPRequest(ctx, "POST", endpoint(kSyncProcessHost) + path, std::move(headers),
                            fennic::StringBody(*payload));
  if (!resp) return Fail(errorOperation("sync process", resp.error()));
  auto text = fennic::ReadAll(*resp->body, kMaxAnswerBytes);
  if (!text) return Fail(errorOperation("sync process", text.error()));
  auto j = ParseJSON(*text);
  if (!j) return Fail(errorOperation("sync process", BadAnswer("can't unmarshal the data: " + j.error().Text())));
  if (!j->is_object()) return Fail(errorOperation("sync process", BadAnswer("can't unmarshal the data: no JSON object")));
  return j;
}

}  // namespace sources::uss
