#include "lister/pkg/lister/text_lister.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <utility>

#include "framework/cx_common/json.h"
#include "framework/cx_config/convert.h"
#include "framework/cx_config/cx_config.h"
#include "framework/fennic/curl_transport.h"
#include "framework/fennic/safe.h"
#include "lister/pkg/lister/source_options.h"
#include "trelkit/hosts.h"

namespace lister::lister {
namespace {

using cx_logger::Int;

class FilePartialReader final : public PartialContentReader {
 public:
  explicit FilePartialReader(std::string path) : path_(std::move(path)) {}
  cx_common::Result<std::string> ReadPartialContent(const cx_common::ContextPtr& ctx, int64_t offset,
                                                    int64_t limit) override {
    if (ctx && ctx->Done()) return cx_common::Fail(ctx->Err().error());
    int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return cx_common::Fail("open " + path_ + ": " + std::strerror(errno));
    std::string buf(static_cast<size_t>(std::max<int64_t>(limit, 0)), '\0');
    ssize_t n = pread(fd, buf.data(), buf.size(), offset);
    int e = errno;
    close(fd);
    if (n < 0) return cx_common::Fail("read " + path_ + ": " + std::strerror(e));
    buf.resize(static_cast<size_t>(n));
    return buf;
  }
  cx_common::Result<int64_t> TotalLen() override {
    struct stat st {};
    if (stat(path_.c_str(), &st) != 0) {
      int e = errno;
      // A file that does not exist and one that may not be read are alike to the lister: no
      // later try will find it.
      if (e == ENOENT || e == EACCES) {
        return cx_common::Fail(cx_common::ErrorKind::kNotFound, "stat " + path_ + ": " + std::strerror(e));
      }
      return cx_common::Fail("stat " + path_ + ": " + std::strerror(e));
    }
    if (!S_ISREG(st.st_mode)) return cx_common::Fail(cx_common::ErrorKind::kNotFound, "stat " + path_ + ": not a regular file");
    return static_cast<int64_t>(st.st_size);
  }

 private:
  std::string path_;
};

class HTTPPartialReader final : public PartialContentReader {
 public:
  HTTPPartialReader(std::string url, fennic::TransportPtr client) : url_(std::move(url)), client_(std::move(client)) {}
  cx_common::Result<std::string> ReadPartialContent(const cx_common::ContextPtr& ctx, int64_t offset,
                                                    int64_t limit) override {
    // "bytes=N-(N-1)" is no range at all: a server answers the whole source to it.
    if (limit <= 0) return std::string();
    fennic::Request req;
    req.url = url_;
    req.ctx = ctx;
    req.headers.Set("Accept-Encoding", "identity");
    req.headers.Set("Range", "bytes=" + std::to_string(offset) + "-" + std::to_string(offset + limit - 1));
    auto resp = client_->Send(std::move(req));
    if (!resp) return cx_common::Fail(resp.error());
    // Only a part (206) or the whole source (200, from a server that ignores ranges) carries
    // content: an error page of the right length would otherwise pass for lines of the list.
    // 416 tells the caller the range starts past the end.
    if (resp->status != 200 && resp->status != 206) {
      return cx_common::Fail(cx_common::Error::Peer(resp->status, "read partial content: status " + std::to_string(resp->status)));
    }
    // The length test judges the body: a server that ignored the range sent more than asked,
    // and a failed body read only shortens the part; either is refused there.
    auto body = fennic::ReadAll(*resp->body, static_cast<size_t>(std::max<int64_t>(limit, 0)) + 1);
    return body.value_or(std::string());
  }
  cx_common::Result<int64_t> TotalLen() override {
    fennic::Request req;
    req.method = "HEAD";
    req.url = url_;
    auto resp = client_->Send(std::move(req));
    if (!resp) return cx_common::Fail(resp.error());
    if (resp->status == 403) return cx_common::Fail(ErrHeadUrlListFileForbidden());
    std::string cl = resp->headers.Get("Content-Length");
    int64_t n = -1;
    auto [p, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), n);
    if (cl.empty() || ec != std::errc() || p != cl.data() + cl.size()) n = -1;
    return n;
  }

 private:
  std::string url_;
  fennic::TransportPtr client_;
};

fennic::TransportPtr ClientFor(const LineSourceOptions& o) {
  if (o.httpTransport) return o.httpTransport;
  if (o.innerMode) {
    return fennic::NewSafeClient({fennic::WithConfMaxIdleConns(10), fennic::WithUnsafeDomain(o.permittedHosts)});
  }
  fennic::CurlOptions c;
  c.max_idle_conns = 10;
  c.max_idle_conns_per_host = 10;
  return fennic::NewCurlTransport(c);
}

// Looks the source's length up with tries and pauses; a missing file and a 403 end at once.
cx_common::Result<int64_t> GetTotalLen(const cx_common::ContextPtr& ctx, PartialContentReader& reader,
                                       const LineSourceOptions& o) {
  auto n = AskWithTries(
      ctx, kMaxRetry, o.retryPause, o.clock, [&] { return reader.TotalLen(); },
      [](const cx_common::Error& e) { return e.Is(cx_common::ErrorKind::kNotFound) || e == ErrHeadUrlListFileForbidden(); });
  if (!n && n.error().Is(cx_common::ErrorKind::kNotFound)) {
    return cx_common::Fail("failed to get file totalLen, " + n.error().Text());
  }
  return n;
}

std::shared_ptr<PartialContentReader> NewFilePartialReader(std::string path) {
  return std::make_shared<FilePartialReader>(std::move(path));
}

std::shared_ptr<PartialContentReader> NewHTTPPartialReader(std::string url, fennic::TransportPtr client) {
  return std::make_shared<HTTPPartialReader>(std::move(url), std::move(client));
}

}  // namespace

std::string CountMarker::String() const {
  return "{\"Offset\":" + std::to_string(Offset) + ",\"Count\":" + std::to_string(Count) + "}";
}

cx_common::Result<CountMarker> NewCountMarker(std::string_view marker, CountMarker* fallback) {
  if (fallback) *fallback = CountMarker{0, -1};
  try {
    auto j = nlohmann::json::parse(marker);
    if (!j.is_object()) return cx_common::Fail("marker is not a JSON object");
    CountMarker m{0, 0};
    // The lister writes both as whole numbers; any other value (a fraction, a number beyond 64
    // bits, which would not even convert, a text) makes the marker one that does not parse.
    for (auto [name, field] : {std::pair{"Offset", &m.Offset}, std::pair{"Count", &m.Count}}) {
      auto it = j.find(name);
      if (it == j.end()) continue;
      if (it->is_number_unsigned() && it->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) {
        *field = static_cast<int64_t>(it->get<uint64_t>());
      } else if (it->is_number_integer() && !it->is_number_unsigned()) {
        *field = it->get<int64_t>();
      } else {
        return cx_common::Fail(std::string("bad marker: ") + name + " is not a whole number of 64 bits");
      }
    }
    return m;
  } catch (const std::exception& e) {
    return cx_common::Fail(std::string("bad marker: ") + e.what());
  }
}

std::vector<std::string_view> SplitLines(std::string_view data) {
  // A CR LF pair, a lone CR and an LF each end a line, which is what rewriting CR LF and CR to LF
  // and cutting at LF gives, without a rewritten copy: the lines point into `data`.
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (size_t i = 0; i < data.size(); ++i) {
    if (data[i] != '\n' && data[i] != '\r') continue;
    lines.push_back(data.substr(start, i - start));
    if (data[i] == '\r' && i + 1 < data.size() && data[i + 1] == '\n') ++i;
    start = i + 1;
  }
  lines.push_back(data.substr(start));
  return lines;
}

const std::vector<std::string>& PermittedVaboHosts() {
  // Built once, at the first use, and only read afterwards.
  static const std::vector<std::string> hosts = [] {
    std::vector<std::string> out;
    if (auto regions = cx_config::Get("regions"); regions && regions->IsMap()) {
      for (const auto& [name, flag] : regions->AsMap()) {
        out.push_back(std::string(trelkit::kStorageLabel) + "." + name + "." + std::string(trelkit::kClassicDomain));
        out.push_back(std::string(trelkit::kInternalStorageLabel) + "." + name + "." +
                      std::string(trelkit::kNewerDomain));
      }
    }
    return out;
  }();
  return hosts;
}

LineSourceOptions LineSourceOptionsFromConfig() {
  LineSourceOptions o;
  o.enableLocalManifestURL = cx_config::ToBool(cx_config::Get("global_conf.EnableLocalManifestURL"));
  o.innerMode = InnerModeFromConfig();
  o.permittedHosts = PermittedVaboHosts();
  return o;
}

cx_common::Result<std::shared_ptr<PartialContentReader>> NewPartialContentReader(const std::string& location,
                                                                                 const LineSourceOptions& options) {
  if (location.starts_with("/")) {
    if (!options.enableLocalManifestURL) return cx_common::Fail("local manifest file not support");
    return NewFilePartialReader(location);
  }
  if (location.starts_with("dravo_")) {
    if (!options.vaboReader) return cx_common::Fail("no default vabo client for " + location);
    return options.vaboReader(location);
  }
  return NewHTTPPartialReader(location, ClientFor(options));
}

cx_common::Status TextLister::ListLines(const ListArgs& args0, const LineParser& parser) {
  ListArgs args = args0;
  args.logger = args0.logger.With({cx_logger::String("location", location_)});
  LogStart(args.logger, args.fragFileNum, args.fragMaxSize);
  auto reader = NewPartialContentReader(location_, options_);
  if (!reader) return cx_common::Fail(reader.error());
  auto total = GetTotalLen(args.ctx, **reader, options_);
  if (!total) return cx_common::Fail(total.error());
  if (*total == 0) return cx_common::Fail(FileEmpty());
  return ListLineParts(args, **reader, *total, parser, TextPartLoop(options_));
}

PartLoop TextPartLoop(const LineSourceOptions& options) {
  PartLoop loop;
  loop.parseErrorEnds = [](const cx_common::Error& e) { return !(e == ErrInvalidURLEmptyLine()); };
  loop.retryPause = options.retryPause;
  loop.clock = options.clock;
  return loop;
}

cx_common::Status ListLineParts(const ListArgs& args, PartialContentReader& reader, int64_t length,
                                const LineParser& parser, const PartLoop& loop) {
  const cx_logger::Logger& log = args.logger;
  Batcher batcher(args, args.prefix, false);
  CountMarker resume;
  // A negative offset names no part of any source; it is read like a marker that does not parse.
  if (auto m = NewCountMarker(args.marker, &resume); m && m->Offset >= 0) resume = *m;
  else {
    resume = CountMarker{0, -1};
    log.Warn("failed to parse marker, start from head");
  }
  // An offset past the end of a source of known length names no part of it either, but the
  // files before it were listed: the listing fails at once, where reading there again and again
  // would only come back empty every time.
  if (length >= 0 && resume.Offset > length) {
    cx_common::Error past("marker offset " + std::to_string(resume.Offset) + " is past the end of the source (" +
                          std::to_string(length) + " bytes)");
    log.Error("task canceled", {cx_logger::ErrorField(past)});
    return cx_common::Fail(past);
  }
  int64_t offset = resume.Offset, cnt = resume.Count;
  // The tries of a part: read failures and short parts use them up; a good part gives them all
  // back, unless they count over the whole listing.
  const cx_common::ClockPtr clock = cx_common::OrSystemClock(loop.clock);
  int left = kMaxRetry;
  for (;;) {
    std::string content;
    int64_t len = 0;
    bool full = false, reachesEnd = false;
    bool canceled = false;
    auto read = cx_common::Retry(
        args.ctx, *clock, ListingRetry(left, loop.retryPause),
        [&](int) -> cx_common::Status {
          batcher.SetRetryShown(left);
          if (CheckCanceled(args.ctx, log)) {
            canceled = true;
            return args.ctx->Err();
          }
          log.Info("listing objects", {Int("offset", offset), Int("cnt", cnt)});
          const auto at = log.With({Int("offset", offset), Int("cnt", cnt)});
          const int64_t limit = loop.askOnlyWhatIsLeft
                                    ? std::max<int64_t>(0, std::min<int64_t>(loop.partLimit, length - offset))
                                    : loop.partLimit;
          auto part = reader.ReadPartialContent(args.ctx, offset, limit);
          content.clear();
          if (!part && part.error().PeerStatus() != 416) {
            LogFailedTry(at, loop.readFailed, part.error(), --left);
            return cx_common::Fail(part.error());
          }
          if (!part) at.Info(loop.rangeNotSatisfied);
          else content = std::move(*part);
          len = static_cast<int64_t>(content.size());
          full = len == loop.partLimit;
          reachesEnd = offset + len == length;
          if (!full && !reachesEnd) {
            cx_common::Error short_("incomplete partical content, offset=" + std::to_string(offset) + ", want len=" +
                                    std::to_string(loop.partLimit) + ", got len=" + std::to_string(len));
            const auto rec = loop.logPartLimit ? at.With({Int("partLimit", loop.partLimit), Int("partLen", len)})
                                               : at.With({Int("partLen", len)});
            LogFailedTry(rec, "incomplete partial content", short_, --left);
            return cx_common::Fail(short_);
          }
          return cx_common::Ok();
        },
        [&](const cx_common::Error&, int) { return canceled ? cx_common::RetryVerdict::Stop() : cx_common::RetryVerdict::Again(); });
    if (!read) {
      if (canceled || left <= 0) return read;
      // Ended during a pause.
      (void)CheckCanceled(args.ctx, log);
      return args.ctx->Err();
    }
    if (loop.restoreBudget) left = kMaxRetry;
    batcher.SetRetryShown(left);
    auto lines = SplitLines(content);
    // A full part may end inside a line, so its last line is read again with the next part; a full
    // part that ends exactly at the source's end is followed by an empty read. Only a full part
    // without any line break cannot move on that way: at the end it is the last line, elsewhere
    // the line is longer than a part and reading it again would never end.
    const bool lastPart = !full || (reachesEnd && lines.size() == 1);
    if (!lastPart && lines.size() == 1) {
      cx_common::Error tooLong("line longer than " + std::to_string(loop.partLimit) +
                               " bytes at offset=" + std::to_string(offset));
      log.Warn("listing object err", {cx_logger::ErrorField(tooLong)});
      log.Error("task canceled", {cx_logger::ErrorField(tooLong)});
      return cx_common::Fail(tooLong);
    }
    const size_t usable = lastPart ? lines.size() : lines.size() - 1;
    for (size_t j = 0; j < usable; ++j) {
      const auto idx = static_cast<int64_t>(j);
      if (loop.skipEmptyLines && lines[j].empty()) {
        log.Warn("ignore empty line", {Int("index", idx)});
        continue;
      }
      if (idx <= cnt) continue;
      auto obj = parser(lines[j]);
      if (!obj) {
        log.Warn("failed to parse object metadata", {cx_logger::ErrorField(obj.error())});
        if (!loop.parseErrorEnds || !loop.parseErrorEnds(obj.error())) continue;
        log.Warn("listing object err", {cx_logger::ErrorField(obj.error())});
        log.Error("task canceled", {cx_logger::ErrorField(obj.error())});
        return cx_common::Fail(obj.error());
      }
      if (auto st = batcher.Add(std::move(*obj), [&] { return CountMarker{offset, idx}.String(); }); !st) return st;
      cnt = idx;
    }
    if (lastPart) {
      // The last batch names the last line taken, as every batch does: a listing resumed from it
      // (a restart after the batch was stored and before its pass was) lists nothing again.
      return batcher.Finish(CountMarker{offset, cnt}.String());
    }
    offset += len - static_cast<int64_t>(lines.back().size());
    cnt = -1;
  }
}

cx_common::Result<ContentPtr> ManifestLineToObject(std::string_view line) {
  size_t comma = line.find(',');
  std::string_view key = line.substr(0, comma);
  if (key.empty()) return cx_common::Fail("empty object key: " + std::string(line));
  auto c = std::make_shared<Content>();
  c->Key = std::string(key);
  if (comma != std::string_view::npos) {
    std::string_view rest = line.substr(comma + 1);
    std::string_view size = rest.substr(0, rest.find(','));
    int64_t n = 0;
    auto [p, ec] = std::from_chars(size.data(), size.data() + size.size(), n);
    // A size that is no number, or a negative one, is listed as 0: the file is still copied.
    c->Size = ec == std::errc() && p == size.data() + size.size() && n >= 0 ? n : 0;
  }
  return c;
}

cx_common::Status ManifestFileLister::List(const ListArgs& args) { return lines_->ListLines(args, ManifestLineToObject); }

}  // namespace lister::lister
