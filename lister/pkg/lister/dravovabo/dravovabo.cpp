#include "lister/pkg/lister/dravovabo/dravovabo.h"

#include <charconv>
#include <limits>
#include <vector>

#include "framework/cx_config/convert.h"
#include "framework/cx_config/cx_config.h"
#include "lister/pkg/defaultVaboClient/default_vabo_client.h"
#include "trelkit/object.h"

namespace lister::lister::dravovabo {
namespace {

using cx_logger::Int;
using cx_logger::String;

constexpr std::string_view kUploadedPrefix = "FILESUPLOAD/";

trelkit::ClientPtr CurrentClient(const ClientSource& source) {
  return source ? source() : defaultVaboClient::GetClient();
}

const cx_common::Error& NoClientErr() {
  static const cx_common::Error e("no default vabo client");
  return e;
}

// At most `limit` bytes of the object `fileName` from `offset` on ("bytes=<offset>-<offset+limit-1>").
// A limit of 0 asks nothing and gives an empty part.
cx_common::Result<std::string> FetchPartialContent(const cx_common::ContextPtr& ctx, trelkit::Client& client,
                                                   const std::string& fileName, int64_t offset, int64_t limit) {
  // An empty range ("bytes=N-(N-1)") is no range at all: the service would answer the whole object.
  if (limit <= 0) return std::string();
  if (offset < 0 || offset > std::numeric_limits<int64_t>::max() - limit) {
    return cx_common::Fail("range out of bounds, offset=" + std::to_string(offset));
  }
  trelkit::ObjectGetOptions opt;
  opt.Range = "bytes=" + std::to_string(offset) + "-" + std::to_string(offset + limit - 1);
  auto res = client.Object.Get(ctx, fileName, &opt);
  // The service's refusal (a 416 past the end, say) keeps its status as the peer status.
  if (!res) return cx_common::Fail(std::move(res.error()));
  const trelkit::ResponsePtr& resp = *res;
  if (!resp || !resp->Body) return std::string();
  // Never more than was asked for: an answer that ignored the range must not fill the memory.
  auto body = fennic::ReadAll(*resp->Body, static_cast<size_t>(limit));
  resp->Body.reset();
  if (!body) return cx_common::Fail(body.error());
  return std::move(*body);
}

// One part of `key` through the client current at the call.
cx_common::Result<std::string> ReadPart(const ClientSource& source, const std::string& key,
                                        const cx_common::ContextPtr& ctx, int64_t offset, int64_t limit) {
  auto client = CurrentClient(source);
  if (!client) return cx_common::Fail(NoClientErr());
  return FetchPartialContent(ctx, *client, key, offset, limit);
}

// The failed-file list as a line source; its length is known from the listing.
class FailFileReader final : public PartialContentReader {
 public:
  FailFileReader(const ClientSource& source, std::string key, int64_t size)
      : source_(source), key_(std::move(key)), size_(size) {}
  cx_common::Result<std::string> ReadPartialContent(const cx_common::ContextPtr& ctx, int64_t offset,
                                                    int64_t limit) override {
    return ReadPart(source_, key_, ctx, offset, limit);
  }
  cx_common::Result<int64_t> TotalLen() override { return size_; }

 private:
  const ClientSource& source_;
  const std::string key_;
  const int64_t size_;
};

ListLimits LimitsFromConfig() {
  return {cx_config::ToInt(cx_config::Get("global_conf.FragMaxNum")),
          cx_config::ToInt(cx_config::Get("global_conf.FragMaxSize"))};
}

}  // namespace

// Read from the end of the base, not by the dot-separated pieces of the whole key, so that a job
// id holding a dot keeps its versions.
int64_t ResultFileVersion(std::string_view key, std::string_view base) {
  if (!key.starts_with(base)) return 0;
  std::string_view rest = key.substr(base.size());
  if (rest.size() < 2 || rest.front() != '.') return 0;
  rest.remove_prefix(1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), v);
  if (ec != std::errc() || p != rest.data() + rest.size() || v < 0) return 0;
  return v;
}

// ---- failed-file lister ----------------------------------------------------------------------

cx_common::Result<LatestFailedFile> getLatestFailedFile(const cx_common::ContextPtr& ctx, trelkit::Client& client,
                                                        const std::string& taskId, int tries,
                                                        std::chrono::milliseconds pause, cx_common::ClockPtr clock) {
  const std::string base = "failFiles/" + taskId + ".csv";
  trelkit::BucketGetOptions opt;
  opt.Prefix = base;
  opt.MaxKeys = 1000;
  auto page = AskWithTries(ctx, tries, pause, clock, [&]() -> cx_common::Result<trelkit::BucketGetResult> {
    auto r = client.Bucket.Get(ctx, &opt);
    if (!r) return cx_common::Fail(std::move(r.error()));
    return std::move(r->Result);
  });
  if (!page) return cx_common::Fail(page.error());
  LatestFailedFile latest;
  int64_t best = -1;
  for (const auto& o : page->Contents) {
    const int64_t v = ResultFileVersion(o.Key, base);
    if (v > best) {
      best = v;
      latest = {o.Key, o.Size};
    }
  }
  return latest;
}

namespace {

// The fields of a row split at every comma, as rows without quotes were always read.
std::vector<std::string> PlainFields(std::string_view line) {
  std::vector<std::string> fields;
  for (size_t start = 0;;) {
    size_t comma = line.find(',', start);
    fields.emplace_back(line.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return fields;
}

// The fields of a row with RFC 4180 quoting: a field that begins with a double quote runs to the
// closing quote, "" inside standing for one quote. nullopt when the quoting is broken (a quote
// that is never closed, or text after a closing quote).
std::optional<std::vector<std::string>> QuotedFields(std::string_view line) {
  std::vector<std::string> fields;
  size_t i = 0;
  for (;;) {
    std::string f;
    if (i < line.size() && line[i] == '"') {
      ++i;
      for (;;) {
        if (i >= line.size()) return std::nullopt;
        if (line[i] == '"') {
          if (i + 1 < line.size() && line[i + 1] == '"') {
            f += '"';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        f += line[i++];
      }
      if (i < line.size() && line[i] != ',') return std::nullopt;
    } else {
      size_t comma = line.find(',', i);
      size_t end = comma == std::string_view::npos ? line.size() : comma;
      f.assign(line.substr(i, end - i));
      i = end;
    }
    fields.push_back(std::move(f));
    if (i >= line.size()) break;
    ++i;  // the comma
  }
  return fields;
}

}  // namespace

cx_common::Result<ContentPtr> toListerObject(std::string_view line) {
  // Rows written before quoting existed may hold a field that merely begins with a quote; when
  // the quoting does not hold up, the row is read the old way.
  std::vector<std::string> fields;
  if (line.find('"') != std::string_view::npos) {
    if (auto q = QuotedFields(line)) fields = std::move(*q);
  }
  if (fields.empty()) fields = PlainFields(line);
  if (fields.size() < 2) return cx_common::Fail("malformed failfile line: " + std::string(line));
  if (fields[0].empty()) return cx_common::Fail("empty object key: " + std::string(line));
  int64_t size = 0;
  const std::string_view s = fields[1];
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), size);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) {
    return cx_common::Fail("invalid size: " + std::string(line));
  }
  auto c = std::make_shared<Content>();
  c->Key = std::string(fields[0]);
  c->Size = size;
  // A row of key and size only names no upload: its last field is the size, not an upload id.
  if (fields.size() > 2) c->UploadId = std::string(fields.back());
  return c;
}

cx_common::Status failFileLister::ListFromVaboFile(const cx_common::ContextPtr& ctx, const std::string& taskId,
                                                   const std::string& prefix, const std::string& marker,
                                                   const ResultHandler& handler, const std::string& /*srcService*/,
                                                   const cx_logger::Logger& logger) const {
  ListArgs args;
  args.ctx = ctx;
  args.taskId = taskId;
  args.prefix = prefix;
  args.marker = marker;
  args.handler = handler;
  args.logger = logger.With({String("jobId", taskId), String("platform", "failFile(VABO)")});
  const ListLimits limits = options_.limits ? options_.limits() : LimitsFromConfig();
  args.fragFileNum = limits.fragFileNum;
  args.fragMaxSize = limits.fragMaxSize;
  LogStart(args.logger, args.fragFileNum, args.fragMaxSize);

  auto client = CurrentClient(options_.client);
  if (!client) return cx_common::Fail("failed to head failFile, " + NoClientErr().Text());
  auto latest = getLatestFailedFile(ctx, *client, taskId, kMaxRetry, options_.retryPause, options_.clock);
  client.reset();
  if (!latest) return cx_common::Fail("failed to head failFile, " + latest.error().Text());
  if (latest->key.empty() || latest->size == 0) return cx_common::Fail("failed to head failFile, 0 failFile length");

  FailFileReader reader(options_.client, latest->key, latest->size);
  return ListLineParts(args, reader, latest->size, toListerObject, FailFilePartLoop(options_));
}

PartLoop FailFilePartLoop(const FailFileOptions& options) {
  PartLoop loop;
  loop.partLimit = kDownloadPartLimit;
  loop.askOnlyWhatIsLeft = false;
  loop.restoreBudget = false;  // the tries count over the whole list
  loop.readFailed = "failed to get VABO file content";
  loop.rangeNotSatisfied = "VABO file range not satisfied";
  loop.logPartLimit = false;
  loop.skipEmptyLines = false;  // an empty row is a row that does not parse
  loop.retryPause = options.retryPause;
  loop.clock = options.clock;
  return loop;
}

// ---- uploaded line sources -------------------------------------------------------------------

VABOPartialReader::VABOPartialReader(std::string fileName, ClientSource client)
    : fileName_(std::move(fileName)), client_(std::move(client)) {}

cx_common::Result<std::string> VABOPartialReader::ReadPartialContent(const cx_common::ContextPtr& ctx, int64_t offset,
                                                                     int64_t limit) {
  return ReadPart(client_, std::string(kUploadedPrefix) + fileName_, ctx, offset, limit);
}

cx_common::Result<int64_t> VABOPartialReader::TotalLen() {
  auto client = CurrentClient(client_);
  if (!client) return cx_common::Fail(NoClientErr());
  auto res = client->Object.Head(cx_common::Background(), std::string(kUploadedPrefix) + fileName_);
  if (!res) return cx_common::Fail(std::move(res.error()));
  auto n = *res ? (*res)->ContentLength() : std::nullopt;
  if (!n || *n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return cx_common::Fail("no Content-Length in the answer for " + std::string(kUploadedPrefix) + fileName_);
  }
  return static_cast<int64_t>(*n);
}

std::shared_ptr<VABOPartialReader> NewVABOPartialReader(std::string fileName) {
  return std::make_shared<VABOPartialReader>(std::move(fileName));
}

std::function<cx_common::Result<std::shared_ptr<PartialContentReader>>(const std::string&)> VaboReaderMaker(
    ClientSource client) {
  return [client = std::move(client)](const std::string& fileName)
             -> cx_common::Result<std::shared_ptr<PartialContentReader>> {
    return std::make_shared<VABOPartialReader>(fileName, client);
  };
}

LineSourceOptions LineSourceOptionsWithVabo() {
  LineSourceOptions o = LineSourceOptionsFromConfig();
  o.vaboReader = VaboReaderMaker();
  return o;
}

}  // namespace lister::lister::dravovabo
