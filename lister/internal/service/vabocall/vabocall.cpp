/*
 * Gathers the rows of frag results into one CSV object per job and kind, the failed-file list or
 * the report form, and sends each as a multipart upload. StageRows changes the in-memory record
 * and collects the matching store writes; the reporting methods hand these to the store, and
 * Commit or Rollback then settles the record by the outcome. EndReport sends what is left in the
 * buffer as the last part and completes the upload. Record and store have to tell the same story,
 * so an upload is started and stored before rows are taken, and StoreBehind marks a record that
 * CatchUpStore still has to write.
 */
#include "lister/internal/service/vabocall/vabocall.h"

#include <algorithm>
#include <charconv>
#include <span>
#include <utility>
#include <vector>

#include "api/migrate_rpc_lister.pb.h"
#include "framework/cx_common/retry.h"
#include "framework/cx_common/secret.h"
#include "framework/cx_common/md5.h"
#include "framework/cx_logger/applog.h"
#include "lister/internal/service/conf/conf.h"
#include "lister/pkg/lister/dravovabo/dravovabo.h"
#include "lister/pkg/metrics/metrics.h"
#include "lister/pkg/resultfile/rows.h"
#include "trelkit/encoding.h"
#include "trelkit/multipart.h"

namespace lister::service::vabocall {
namespace {

using cx_logger::Bool;
using cx_logger::Int;
using cx_logger::String;
using taskupload::TaskUploadInfo;
using taskupload::TaskUploadInfoPtr;

constexpr std::string_view kFailPrefix = "failFiles";

// The buffer as a request body without copying it; replayable, so a signer or a redirect may read
// it again, but not seekable, so the client sends each attempt once and the tries here are all.
class ViewReader final : public fennic::BodyReader {
 public:
  // Holds only a view: the string behind it must outlive the reader and stay unchanged while a
  // request is running.
  explicit ViewReader(std::string_view data) : data_(data) {}
  cx_common::Result<size_t> Read(std::span<char> buf) override {
    // Never reads past the end; once the data is used up n is 0. Ten bytes read through a buffer
    // of four come out as 4, 4, 2 and then 0.
    const size_t n = std::min(buf.size(), data_.size() - pos_);
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }
  // What is still unread, not the total; the two are equal only before the first byte is read or
  // after Rewind.
  std::optional<uint64_t> Length() const override { return data_.size() - pos_; }
  cx_common::Status Rewind() override {
    pos_ = 0;
    return cx_common::Ok();
  }

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

std::chrono::nanoseconds Since(const cx_common::ClockPtr& clock, cx_common::TimePoint start) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clock->Now() - start);
}

std::string_view KindName(DravoVaboCall::Kind k) {
  return k == DravoVaboCall::Kind::kFail ? "ReportFailedFiles" : "ReportReportFormFiles";
}

// Newlines plus one, so "a\nb" gives 2, "a\nb\n" gives 3 and an empty buffer gives 1. Used for a
// log field only; no decision rests on it.
size_t RowCount(std::string_view buf) { return static_cast<size_t>(std::count(buf.begin(), buf.end(), '\n')) + 1; }

}  // namespace

// One file's share of one frag result: the record changed in place (the caller holds the job
// lock) with what is needed to undo it, and the store writes that keep the change.
struct DravoVaboCall::Stage {
  taskupload::taskUploadServiceImpl* table = nullptr;
  std::string jobId;
  TaskUploadInfoPtr rec;
  int64_t fragId = 0;
  bool skip = false;  // nothing to take: no rows, completed, or the frag's rows already in
  // undo
  int32_t oldPartNum = 1;
  // Number of entries in the part list before the rows were taken; Rollback cuts the list back to
  // it.
  size_t oldParts = 0;
  // Buffer length before the rows were appended, so that undoing them is a plain truncation.
  size_t oldLen = 0;
  std::optional<std::string> uploaded;  // the buffer that went up as a part
  // The key number for this result's rows if they stay in the buffer, fixed when staging so that
  // the store write and Commit use the same one.
  uint64_t rowsSeq = 0;
  // Only collected here. Nothing reaches the store until the caller writes the batch, and Commit
  // may be called only after that write succeeded.
  jobstore::WriteBatch ops;

  // A skipped stage may have no record at all, so the check on skip has to come before rec is
  // touched.
  void Commit() {
    if (skip) return;
    if (uploaded) {
      // The batch of a sent part deletes the stored header and rows, so the record must forget
      // them too, or a later batch would delete them again.
      rec->AccumulateStored = false;
      rec->RowsStored.clear();
    } else {
      rec->RowsStored.push_back(rowsSeq);
      rec->NextRowsSeq = rowsSeq + 1;
    }
    // The frag counts as taken only now. After a rollback it is still unknown, so the same result
    // can be delivered again and its rows are not lost.
    rec->FragIds.insert(fragId);
    // Turns a second Commit or a later Rollback into a no-op.
    skip = true;
  }
  // Puts the record back to where StageRows found it, in a fixed order: first the sent buffer
  // returns, then it is cut. With oldLen 40 and 25 bytes of new rows, the buffer of 65 bytes
  // shrinks to 40 again.
  void Rollback() {
    if (skip) return;
    if (uploaded) rec->AccumulatePart = std::move(*uploaded);
    rec->AccumulatePart.resize(oldLen);
    // The part that went up is no longer counted, so the next one goes out under the same number.
    rec->PartNum.store(oldPartNum);
    auto& parts = rec->PartsUpload[std::string(taskupload::kPartsKey)];
    // The minimum keeps resize from growing the list, which would add empty entries without number
    // or ETag.
    parts.resize(std::min(parts.size(), oldParts));
    skip = true;
  }
};

namespace {

// The answer's ETag against the part's MD5; a part answered without an ETag is accepted.
bool VerifyUpload(const trelkit::ResponsePtr& resp, std::string_view part, const cx_logger::Logger& log) {
  // A null response is treated like one without the header.
  std::string etag = resp ? resp->Header.Get("ETag") : std::string();
  if (etag.empty()) {
    log.Warn("VerifyUpload skip part without ETag", {Int("resp", resp ? resp->StatusCode : 0)});
    return true;
  }
  while (!etag.empty() && etag.front() == '"') etag.erase(etag.begin());
  while (!etag.empty() && etag.back() == '"') etag.pop_back();
  // Upper case to match Md5ToHexUpper, since the comparison below is exact. The lambda takes
  // unsigned char because toupper is undefined for negative char values.
  std::transform(etag.begin(), etag.end(), etag.begin(), [](unsigned char c) { return std::toupper(c); });
  const std::string mine = cx_common::Md5ToHexUpper(part);
  log.Info("VerifyUpload", {String("serverMd5", etag), String("partMd5", mine)});
  return etag == mine;
}

// Matches by prefix, so longer codes that begin with this word count as well. An error that yields
// no error response gives false, and DoUpload then tries again.
bool IsInvalidArgument(const cx_common::Error& err) {
  const auto* e = trelkit::AsErrorResponse(err);
  return e && e->StatusCode() == 400 && e->Code.starts_with("InvalidArgument");
}

// When the store is behind the record, writes the record's upload state as it stands: the object
// name, the meta, and the whole buffer as one rows record in place of those that held it. The
// record counts as stored only once the store took the write.
cx_common::Status CatchUpStore(taskupload::taskUploadServiceImpl& table, const std::string& jobId, TaskUploadInfo& rec) {
  if (!rec.StoreBehind) return cx_common::Ok();
  const auto& keys = table.Keys();
  jobstore::WriteBatch b;
  // The old header and rows records go in the same batch that puts the whole buffer, so the rows
  // are not held twice.
  if (rec.AccumulateStored) b.Delete(keys.Accumulate(jobId));
  for (uint64_t seq : rec.RowsStored) b.Delete(keys.Rows(jobId, seq));
  if (auto name = table.TaskIdToFilePath.Load(jobId)) b.Put(keys.FilePath(jobId), *name);
  b.Put(keys.Meta(jobId), rec.MetaJson());
  // A fresh number, so the new record does not share a key with those deleted in this batch. With
  // rows stored under 3 and 4 and 5 as the next number, the batch deletes 3 and 4 and puts the
  // buffer under 5; afterwards RowsStored is {5} and NextRowsSeq is 6.
  const uint64_t seq = rec.NextRowsSeq;
  if (!rec.AccumulatePart.empty()) b.Put(keys.Rows(jobId, seq), rec.AccumulatePart);
  // Returns before the record is changed: StoreBehind stays set and the next call builds the batch
  // anew.
  if (auto w = table.Write(jobId, b); !w) return w;
  rec.AccumulateStored = false;
  rec.RowsStored.clear();
  if (!rec.AccumulatePart.empty()) {
    rec.RowsStored.push_back(seq);
    rec.NextRowsSeq = seq + 1;
  }
  rec.StoreBehind = false;
  return cx_common::Ok();
}

}  // namespace

// Blanks out the secret in error texts before they are logged or returned, both as it is and in
// its query-escaped form, as it would stand in a request URL.
std::string MaskValue(std::string text, std::string_view secret) {
  // An empty search text matches at every position and would fill the result with masks.
  if (secret.empty()) return text;
  for (const std::string& form : {std::string(secret), trelkit::QueryEscape(secret)}) {
    if (form.empty()) continue;
    // The search goes on behind the inserted mask. Resuming at the same place would never end if
    // the mask itself contained the text looked for.
    for (size_t at = text.find(form); at != std::string::npos; at = text.find(form, at + cx_common::kSecretMask.size())) {
      text.replace(at, form.size(), cx_common::kSecretMask);
    }
  }
  return text;
}

// Called for each report rather than once at construction, so a changed configuration applies from
// the next call on. The values are matched by position and must keep the order of the fields in
// Settings.
Settings SettingsFromConfig() {
  const auto& c = conf::ListerConfig;
  return {c.GlobalConf.FailFilePartSize, c.VaboConfEx.Enable, c.VaboConfEx.Prefix};
}

// Fills the gaps in the options so that the other methods can use clock and settings without a
// check.
DravoVaboCall::DravoVaboCall(Options options) : opts_(std::move(options)) {
  opts_.clock = cx_common::OrSystemClock(opts_.clock);
  if (!opts_.settings) opts_.settings = SettingsFromConfig;
  // Zero or negative counts become 1, so that a part and a completion are each attempted at least
  // once.
  if (opts_.partTries < 1) opts_.partTries = 1;
  if (opts_.completeTries < 1) opts_.completeTries = 1;
}

// The two kinds keep separate tables, so one job can have a failed-file upload and a report-form
// upload side by side, each with its own name, buffer and part numbers.
taskupload::taskUploadServiceImpl& DravoVaboCall::Table(Kind kind) const {
  if (kind == Kind::kFail) return opts_.failTable ? *opts_.failTable : taskupload::GetUploadFailService();
  return opts_.reportTable ? *opts_.reportTable : taskupload::GetUploadReportService();
}

// The getter is asked on every use and its result is not kept here.
std::shared_ptr<apicall::ApiCallIf> DravoVaboCall::Api() const {
  return opts_.api ? opts_.api() : apicall::GetApiCall();
}

cx_logger::Logger DravoVaboCall::Log() const { return opts_.logger.IsNop() ? cx_logger::AppLogger() : opts_.logger; }

// The highest version among the objects whose key begins with `base`, or nullopt when there is
// none. The two must stay apart from an error: ChooseName takes nullopt as leave to use the bare
// base name.
cx_common::Result<std::optional<int64_t>> GetLatestFilePath(const trelkit::ClientPtr& client, const std::string& base) {
  if (!client) return cx_common::Fail("no vabo client");
  trelkit::BucketGetOptions opt;
  opt.Prefix = base;
  opt.MaxKeys = 1000;
  std::optional<int64_t> newest;
  // Every page: a name must be newer than all that exist, or the retry job's reader, which takes
  // the highest version, would read an older list.
  for (int pages = 0; pages < 100000; ++pages) {
    auto r = client->Bucket.Get(cx_common::Background(), &opt);
    // One failed page fails the whole search, because the pages already read may not hold the
    // highest version.
    if (!r) return cx_common::Fail(std::move(r.error()));
    const trelkit::BucketGetResult& page = r->Result;
    for (const auto& o : page.Contents) {
      const int64_t v = ::lister::lister::dravovabo::ResultFileVersion(o.Key, base);
      if (!newest || v > *newest) newest = v;
    }
    // An empty page ends the loop even if it is marked as truncated; there would be no last key to
    // go on from.
    if (!page.IsTruncated || page.Contents.empty()) break;
    // Without a marker in the answer the listing continues after the last key of this page.
    opt.Marker = page.NextMarker.empty() ? page.Contents.back().Key : page.NextMarker;
  }
  return newest;
}

cx_common::Result<std::string> DravoVaboCall::ChooseName(Kind kind, const trelkit::ClientPtr& client,
                                                         const std::string& jobId, const Settings& s,
                                                         const cx_logger::Logger& log) {
  auto& table = Table(kind);
  // For job 42 the failed-file list gets the base name failFiles/42.csv; the report form differs
  // only in its configured prefix.
  const std::string prefix = kind == Kind::kFail ? std::string(kFailPrefix) : s.reportPrefix;
  const std::string base = prefix + "/" + jobId + ".csv";
  // Once chosen, the name stays for the job. All its frags must go into the same object, and the
  // bucket is listed only for the first of them.
  if (auto have = table.TaskIdToFilePath.Load(jobId)) return *have;
  auto latest = GetLatestFilePath(client, base);
  if (!latest) {
    // Not knowing what exists is not finding nothing: the completion would replace a list an
    // earlier run left under the base name. The result is refused and taken again later.
    log.Warn("GetLatestFilePath", {String("error", latest.error().Text())});
    return cx_common::Fail(latest.error());
  }
  std::string name = base;
  // One above the highest version found: if that is 4, the name becomes failFiles/42.csv.5.
  if (*latest) name = base + "." + std::to_string(**latest + 1);
  table.PutTaskIdFilePathMap(jobId, name);
  return name;
}

namespace {

// Initiates the upload; the id, or an error.
cx_common::Result<std::string> StartMultiUpload(const trelkit::ClientPtr& client, const std::string& name,
                                                const std::string& jobId, const cx_common::ClockPtr& clock,
                                                const cx_logger::Logger& log) {
  const auto start = clock->Now();
  auto r = client->Object.InitiateMultipartUpload(cx_common::Background(), name);
  ::lister::metrics::ObserveCall("StartMultiUpload", jobId, Since(clock, start));
  if (!r) {
    log.Error("StartMultiUpload fail ", {String("filePath", name), String("error", r.error().Text())});
    ::lister::metrics::CountError("UploadPart", jobId);
    return cx_common::Fail(std::move(r.error()));
  }
  // An empty id cannot be kept, since StageRows and EndReport read an empty UploadId as no upload
  // started.
  if (r->Result.UploadID.empty()) {
    log.Error("StartMultiUpload UploadID is nil ", {String("filePath", name)});
    return cx_common::Fail("no upload id in the answer");
  }
  // Only the mask is logged, not the id; the error texts of later calls are passed through
  // MaskValue for the same reason.
  log.Info("StartMultiUpload start upload", {String("filePath", name), String("uploadID", std::string(cx_common::kSecretMask))});
  return std::move(r->Result.UploadID);
}

// Whether `name` is the object that completing an upload of `parts` makes: its ETag is the MD5
// of the parts' binary MD5s joined, then "-" and the part count.
bool CompletedAlready(const trelkit::ClientPtr& client, const std::string& name, const std::vector<trelkit::Object>& parts) {
  std::string joined;
  for (const auto& p : parts) {
    // Each part's ETag must be a hex MD5 of 32 digits, which gives 16 bytes; anything else cannot
    // be joined into the digest.
    if (p.ETag.size() != 32) return false;
    for (size_t i = 0; i < 32; i += 2) {
      unsigned v = 0;
      auto [end, ec] = std::from_chars(p.ETag.data() + i, p.ETag.data() + i + 2, v, 16);
      // from_chars also succeeds when it stops early, so for "1g" it would return 1. The check on
      // `end` demands that both digits were read.
      if (ec != std::errc() || end != p.ETag.data() + i + 2) return false;
      joined += static_cast<char>(v);
    }
  }
  // For three parts this is the MD5 of 48 joined bytes followed by "-3".
  const std::string want = cx_common::Md5ToHex(joined) + "-" + std::to_string(parts.size());
  auto head = client->Object.Head(cx_common::Background(), name);
  // If the object cannot be looked up the answer is no, and the caller treats the completion as
  // failed.
  if (!head || !*head) return false;
  std::string etag = (*head)->Header.Get("ETag");
  std::erase(etag, '"');
  std::transform(etag.begin(), etag.end(), etag.begin(), [](unsigned char c) { return std::tolower(c); });
  return etag == want;
}

}  // namespace

// Sends the record's buffer as part PartNum; up to `tries` attempts, an InvalidArgument refusal
// ends them at once. The last attempt's result.
static cx_common::Result<trelkit::ResponsePtr> DoUpload(const trelkit::ClientPtr& client, const TaskUploadInfo& rec, const std::string& name,
                           const std::string& jobId, int tries, const cx_common::ClockPtr& clock,
                           const cx_logger::Logger& log) {
  // A reference, not a copy: the buffer must not change until the last attempt is over, as every
  // reader looks into it.
  const std::string& body = rec.AccumulatePart;
  trelkit::ObjectUploadPartOptions opt;
  opt.ContentLength = static_cast<int64_t>(body.size());
  // Up to 29 ms between tries, drawn at random; never cancelled.
  cx_common::RetryPolicy policy = cx_common::RetryPolicy::Fixed(tries, std::chrono::milliseconds(29));
  // Full jitter, so the pause is drawn from the whole range below the fixed delay.
  policy.jitter = 1.0;
  auto last = cx_common::Retry(
      cx_common::Background(), *clock, policy,
      [&](int attempt) -> cx_common::Result<trelkit::ResponsePtr> {
        const int count = attempt - 1;
        const auto start = clock->Now();
        // Each attempt gets its own reader, which starts at the first byte whatever the one before
        // had consumed. The part number stays the same for all attempts.
        auto r = client->Object.UploadPart(cx_common::Background(), name, rec.UploadId, rec.PartNum.load(),
                                           std::make_shared<ViewReader>(body), &opt);
        ::lister::metrics::ObserveCall("UploadPart", jobId, Since(clock, start));
        if (r) {
          log.Info("UploadPart vabo suc break retry", {Int("count", count)});
          return r;
        }
        // The error text may contain the upload id, so it is masked before logging.
        log.Warn("UploadPart vabo err", {Int("body len", static_cast<int64_t>(body.size())), Int("count", count),
                                         String("error", MaskValue(r.error().Text(), rec.UploadId))});
        if (IsInvalidArgument(r.error())) {
          log.Warn("UploadPart got HTTP 400, skip retry", {Int("statusCode", 400), Int("count", count)});
        } else if (attempt == tries) {
          ::lister::metrics::CountError("UploadPart", jobId, std::to_string(tries - 1));
        }
        return r;
      },
      [](const cx_common::Error& e, int) {
        // Any other error is tried again until the policy's attempts are used up; a refused
        // argument would be refused again with the same request.
        return IsInvalidArgument(e) ? cx_common::RetryVerdict::Stop() : cx_common::RetryVerdict::Again();
      });
  // Written after success and after failure alike; the result is in `last`.
  log.Info("UploadPart vabo finished", {Int("PartNum", rec.PartNum.load()),
                                        Int("AccumulatePart.Rows", static_cast<int64_t>(RowCount(body)))});
  return last;
}

// Appends `rows` to the buffer and, when it has outgrown the part size (or `forced`), sends it
// as the next part. On success with a part sent, the sent buffer is handed back through `sent`.
static cx_common::Status UploadPart(const trelkit::ClientPtr& client, TaskUploadInfo& rec, const std::string& name,
                                    std::string_view rows, bool forced, const std::string& jobId, int64_t partSize,
                                    int tries, const cx_common::ClockPtr& clock, const cx_logger::Logger& parent,
                                    std::optional<std::string>& sent) {
  auto log = parent.With({String("jobId", jobId), Bool("force", forced), String("resultPath", name)});
  log.Debug("UploadPart parts params", {Int("part len", static_cast<int64_t>(rows.size()))});
  // The rows are appended before anything can fail and stay in the buffer on an error. Taking them
  // out again is up to the caller, which StageRows does through Rollback.
  rec.AccumulatePart.append(rows);
  if (!forced) {
    // A buffer of exactly the part size still waits. With a part size of 100, 60 bytes plus 40
    // stay in memory, and one more byte sends a part of 101.
    if (static_cast<int64_t>(rec.AccumulatePart.size()) <= partSize) {
      log.Debug("UploadPart AccumulatePart < MinFileLen",
                {Int("AccumulatePart", static_cast<int64_t>(rec.AccumulatePart.size()))});
      return cx_common::Ok();
    }
    // Without new rows nothing is sent, even if the buffer is already over the limit.
    if (rows.empty()) {
      log.Info("UploadPart part empty");
      return cx_common::Ok();
    }
  }
  // Reached with an empty buffer only when forced, for instance when the last rows left with an
  // earlier part; no empty part is sent then.
  if (rec.AccumulatePart.empty()) {
    log.Info("UploadPart AccumulatePart len is 0");
    return cx_common::Ok();
  }
  const auto up = DoUpload(client, rec, name, jobId, tries, clock, log);
  if (!up) {
    log.Error("UploadPart failed", {String("error", MaskValue(up.error().Text(), rec.UploadId))});
    return cx_common::Fail(cx_common::ErrorKind::kUnavailable,
                           "part upload failed: " + MaskValue(up.error().Text(), rec.UploadId));
  }
  // On a mismatch PartNum and the part list are still untouched, so a later attempt sends the same
  // number again.
  if (!VerifyUpload(*up, rec.AccumulatePart, log)) {
    log.Error("UploadPart verify part failed", {Int("AccumulatePart", static_cast<int64_t>(rec.AccumulatePart.size()))});
    return cx_common::Fail(cx_common::ErrorKind::kUnavailable, "the part's ETag is not its MD5");
  }
  // Computed from our own bytes, not copied from the answer, which may lack an ETag. The
  // completion sends this value, and CompletedAlready builds its digest from it.
  const std::string etag = cx_common::Md5ToHex(rec.AccumulatePart);
  const int32_t num = rec.PartNum.load();
  rec.PartsUpload[std::string(taskupload::kPartsKey)].push_back({{"PartNumber", std::to_string(num)}, {"ETag", etag}});
  rec.PartNum.store(num + 1);
  // The buffer is handed over rather than dropped, because Rollback needs it if the store refuses
  // the change.
  sent = std::move(rec.AccumulatePart);
  // A moved-from string has an unspecified value; clear() makes it surely empty for the next rows.
  rec.AccumulatePart.clear();
  log.Info("UploadPart verify part successful and set upload value",
           {Int("AccumulatePart len", static_cast<int64_t>(sent->size())), Int("PartNum", num), String("ETag", etag)});
  return cx_common::Ok();
}

// Takes the rows of one result into the record and returns what the caller must store. A returned
// stage has to be ended with Commit or Rollback; on an error the rows are already out of the
// buffer again. The job lock must be held from here until the stage is ended, as the undo data
// describes the record at this moment.
cx_common::Result<std::unique_ptr<DravoVaboCall::Stage>> DravoVaboCall::StageRows(Kind kind,
                                                                                const trelkit::ClientPtr& client,
                                                                                const api::FragResult& result,
                                                                                const Settings& s) {
  const std::string& jobId = result.taskid();
  const std::string_view what = KindName(kind);
  auto log = Log().With({String("jobId", jobId), Int("fragId", result.fragid())});
  auto stage = std::make_unique<Stage>();
  stage->table = &Table(kind);
  stage->jobId = jobId;
  stage->fragId = result.fragid();
  // Starts as a skip, so each early return below hands back a stage whose Commit and Rollback do
  // nothing.
  stage->skip = true;

  if (kind == Kind::kFail) {
    // Both the count and the list must be empty: a result that reports failures without naming
    // files still goes on.
    if (result.failednum() == 0 && result.failedfiles().empty()) {
      log.Info("no failed files, skip ReportFailedFiles");
      return stage;
    }
  } else {
    if (!s.reportEnable) {
      log.Info("not enabled, skip ReportReportFormFiles");
      return stage;
    }
    if (result.successfulnum() == 0 && result.failednum() == 0 && result.successfiles().empty() &&
        result.failedfiles().empty()) {
      log.Info("no success/fail files, skip ReportReportFormFiles");
      return stage;
    }
  }
  // Checked only after the cases with nothing to report, so those succeed without a client.
  if (!client) return cx_common::Fail(std::string(what) + ": no vabo client");
  auto& table = *stage->table;
  TaskUploadInfoPtr rec = table.GetTaskUploadInfoById(jobId);
  if (!rec) rec = table.PutTaskUploadAndGet(jobId, table.InitTaskUploadInfo());
  if (!rec) return cx_common::Fail(std::string(what) + ": no upload record");
  stage->rec = rec;
  if (rec->Over.load()) {
    log.Info("multipart upload already completed, skip " + std::string(what));
    return stage;
  }
  // A result delivered twice adds its rows once; the second delivery counts as success.
  if (rec->FragIds.contains(result.fragid())) {
    log.Info("rows of this frag already taken, skip " + std::string(what));
    return stage;
  }

  auto chosen = ChooseName(kind, client, jobId, s, log);
  if (!chosen) return cx_common::Fail(chosen.error());
  const std::string& name = *chosen;
  // Only the first result with something to report starts the upload; later ones find the id in
  // the record.
  if (rec->UploadId.empty()) {
    log.Info(std::string(what) + " taskUploadInfo.UploadId is empty");
    // Reported before the upload is started. On failure UploadId is still empty, so the next
    // delivery comes through here again.
    if (kind == Kind::kFail && !Api()->ReportTaskResultUploadState(jobId, "1")) {
      return cx_common::Fail(cx_common::ErrorKind::kUnavailable, "result-store status 1 not reported");
    }
    auto id = StartMultiUpload(client, name, jobId, opts_.clock, log);
    if (!id) return cx_common::Fail(id.error());
    // The started upload is kept at once with its header, whatever happens to this result's
    // rows: another attempt goes on with it instead of leaving it behind.
    rec->UploadId = std::move(*id);
    // The header is the start of the buffer, so it leads the first part and counts towards the
    // part size.
    rec->AccumulatePart = kind == Kind::kFail ? std::string(kFailFileHeader) : std::string(kReportFormHeader);
    rec->StoreBehind = true;
  }
  // No row is taken and no part sent before the store holds the upload with its header: a
  // restart that did not find them would leave the upload behind and the file without header.
  if (auto w = CatchUpStore(table, jobId, *rec); !w) {
    log.Warn("store upload start failed", {cx_logger::ErrorField(w.error())});
    return cx_common::Fail(cx_common::ErrorKind::kUnavailable, "upload state not stored: " + w.error().Text());
  }
  // Comes before any row is taken, so a failure here needs no rollback.
  if (kind == Kind::kFail && !Api()->ReportTaskResultUploadState(jobId, "2")) {
    log.Error("ReportFailedFiles apiService.ReportTaskResultUploadState res", {Bool("res", false)});
    return cx_common::Fail(cx_common::ErrorKind::kUnavailable, "result-store status 2 not reported");
  }

  const std::string rows = kind == Kind::kFail
                               ? resultfile::DumpFailedFile(result, opts_.clock->WallNow())
                               : resultfile::DumpReportFormFile(result);
  // From here on the record is changed. The old values must be noted before UploadPart, which
  // appends to the buffer and may move the part number.
  stage->skip = false;
  stage->oldPartNum = rec->PartNum.load();
  stage->oldParts = rec->PartsUpload[std::string(taskupload::kPartsKey)].size();
  stage->oldLen = rec->AccumulatePart.size();
  stage->rowsSeq = rec->NextRowsSeq;
  auto up = UploadPart(client, *rec, name, rows, false, jobId, s.failFilePartSize, opts_.partTries, opts_.clock, log,
                       stage->uploaded);
  if (!up) {
    // The caller gets no stage on an error and could not undo the change itself.
    stage->Rollback();
    return cx_common::Fail(up.error());
  }
  const auto& keys = table.Keys();
  // The part now carries everything the stored header and rows records held, so they are deleted,
  // and the meta is written with the part already counted.
  if (stage->uploaded) {
    if (rec->AccumulateStored) stage->ops.Delete(keys.Accumulate(jobId));
    for (uint64_t seq : rec->RowsStored) stage->ops.Delete(keys.Rows(jobId, seq));
    stage->ops.Put(keys.Meta(jobId), rec->MetaJson());
  } else if (!rows.empty()) {
    // Only the new rows are written, not the whole buffer; the earlier ones are in the store under
    // their own numbers.
    stage->ops.Put(keys.Rows(jobId, stage->rowsSeq), rows);
  }
  // Put even when the result gave no rows, and in the same batch as the rows, so that the mark and
  // the rows it stands for are written together.
  stage->ops.Put(keys.Frag(jobId, result.fragid()), "1");
  log.Info(std::string(what) + " sync taskUploadInfo");
  return stage;
}

// Without a fold the report form is left alone, and the batch goes straight to the failed-file
// table.
bool DravoVaboCall::ReportFailedFiles(const trelkit::ClientPtr& client, const api::FragResult& result) {
  return ReportResultFiles(client, nullptr, result, nullptr);
}

bool DravoVaboCall::ReportReportFormFiles(const trelkit::ClientPtr& client, const api::FragResult& result) {
  const Settings s = opts_.settings();
  auto stage = StageRows(Kind::kReport, client, result, s);
  if (!stage) {
    Log().Error("ReportReportFormFiles failed", {String("jobId", result.taskid()), String("error", stage.error().Text())});
    return false;
  }
  auto& st = **stage;
  // A skipped stage has an empty batch and perhaps no record, so there is neither a write nor a
  // commit.
  if (!st.skip) {
    // Store first, record second: if the write is refused the rows come out of the buffer, and
    // false tells the caller that the result was not taken.
    if (auto w = st.table->Write(st.jobId, st.ops); !w) {
      st.Rollback();
      Log().Error("store report-form rows failed", {String("jobId", st.jobId), cx_logger::ErrorField(w.error())});
      return false;
    }
    st.Commit();
  }
  return true;
}

// Takes one result into both lists as a unit: either both stages are committed or both are rolled
// back. With a fold, the fold is given the joined writes and decides by its return value whether
// they count as stored.
bool DravoVaboCall::ReportResultFiles(const trelkit::ClientPtr& failClient, const trelkit::ClientPtr& reportClient,
                                      const api::FragResult& result, const Fold& fold) {
  const Settings s = opts_.settings();
  auto log = Log().With({String("jobId", result.taskid()), Int("fragId", result.fragid())});
  auto fail = StageRows(Kind::kFail, failClient, result, s);
  if (!fail) {
    log.Error("ReportFailedFiles failed", {String("error", fail.error().Text())});
    return false;
  }
  std::unique_ptr<Stage> report;
  const bool withReport = static_cast<bool>(fold);  // the one-file form takes the failed-file list only
  if (withReport) {
    // If this stage fails, the failed-file rows staged above are undone too; otherwise they would
    // sit in the buffer without a store record and be appended twice on redelivery.
    auto r = StageRows(Kind::kReport, reportClient, result, s);
    if (!r) {
      (*fail)->Rollback();
      log.Error("ReportReportFormFiles failed", {String("error", r.error().Text())});
      return false;
    }
    report = std::move(*r);
  }
  // A copy, because the stage's own list is looked at again below.
  jobstore::WriteBatch batch = (*fail)->ops;
  if (report) batch.ops.insert(batch.ops.end(), report->ops.ops.begin(), report->ops.ops.end());

  bool stored = false;
  if (fold) {
    // The fold is called even when both stages were skipped and the batch is empty.
    stored = fold(batch);
  } else if (auto w = (*fail)->table->Write(result.taskid(), batch); w) {
    stored = true;
  } else {
    log.Error("store failed-file rows failed", {cx_logger::ErrorField(w.error())});
  }
  if (!stored) {
    if (report) report->Rollback();
    (*fail)->Rollback();
    return false;
  }
  (*fail)->Commit();
  if (report) report->Commit();
  // The writes are empty only for a skipped stage, since a taken frag adds at least its mark. The
  // message therefore appears only when this result was really taken.
  if (auto name = (*fail)->table->TaskIdToFilePath.Load(result.taskid()); name && !(*fail)->ops.empty()) {
    log.Info("ReportFailedFiles Success", {String("filePath", *name)});
  }
  return true;
}

// Can be called again after an error: parts already sent stay in the list, and a finished or
// unknown job returns Ok without a request.
cx_common::Status DravoVaboCall::EndReport(Kind kind, const trelkit::ClientPtr& client, const std::string& jobId) {
  auto log = Log().With({String("jobId", jobId)});
  auto& table = Table(kind);
  const bool isFail = kind == Kind::kFail;
  const std::string what = isFail ? "EndReportFailedFiles" : "EndReportReportFormFiles";
  TaskUploadInfoPtr rec = table.TaskIdToTaskUploadInfo.Load(jobId).value_or(nullptr);
  auto name = table.TaskIdToFilePath.Load(jobId);
  if (!rec || !name) {
    log.Info(what + " skip", {Bool("taskUploadInfo is nil", !rec), Bool(isFail ? "filePath is nil" : "reportFilePath is nil", !name)});
    return cx_common::Ok();
  }
  if (rec->Over.load()) {
    log.Info(what + " skip", {Bool("status is over", true)});
    return cx_common::Ok();
  }
  if (rec->UploadId.empty()) {
    // Rows were never taken into an upload: there is no file to complete.
    table.RemoveUploadCache(jobId);
    return cx_common::Ok();
  }
  if (!client) return cx_common::Fail(what + ": no vabo client");
  log.Info(what + ".params", {String(isFail ? "filePath" : "reportFilePath", *name)});

  // The rest of the buffer as the last part, kept in the store before the completion so that a
  // later attempt does not need it again. A refused store write does not hold up the completion
  // (a restart that finds the older state sends the same bytes again under the same part
  // number); it is made again at the next attempt.
  const Settings s = opts_.settings();
  std::optional<std::string> sent;
  const int32_t oldNum = rec->PartNum.load();
  // No new rows, but forced, so whatever is in the buffer goes out regardless of the part size.
  auto up = UploadPart(client, *rec, *name, "", true, jobId, s.failFilePartSize, opts_.partTries, opts_.clock, log, sent);
  if (!up) rec->PartNum.store(oldNum);
  // The buffer has become a part, so the stored rows are out of date. CatchUpStore deletes them
  // and writes the meta, and puts no new rows as the buffer is empty.
  if (sent) rec->StoreBehind = true;
  if (auto w = CatchUpStore(table, jobId, *rec); !w) log.Warn("store last part failed", {cx_logger::ErrorField(w.error())});
  // Looked at only after the catch-up, so that a store left behind earlier gets its write even if
  // this upload failed.
  if (!up) return cx_common::Fail(up.error());

  trelkit::CompleteMultipartUploadOptions opt;
  // The list is in sending order with rising part numbers, because UploadPart appends an entry and
  // then adds one to PartNum.
  for (const auto& p : rec->PartsUpload[std::string(taskupload::kPartsKey)]) {
    trelkit::Object o;
    auto num = p.count("PartNumber") ? p.at("PartNumber") : std::string();
    (void)std::from_chars(num.data(), num.data() + num.size(), o.PartNumber);  // our own decimal text
    o.ETag = p.count("ETag") ? p.at("ETag") : std::string();
    opt.Parts.push_back(std::move(o));
  }
  log.Info("EndMultiUpload parts upload", {Int("part", static_cast<int64_t>(opt.Parts.size())), String("resultPath", *name)});

  (void)opts_.clock->SleepFor(cx_common::Background(), opts_.beforeComplete);
  // Declared outside the retry so that the masked text of the last failure is there for the
  // returned error.
  std::string lastErr;
  auto completion = cx_common::Retry(
      cx_common::Background(), *opts_.clock, cx_common::RetryPolicy::Fixed(opts_.completeTries, opts_.completePause),
      [&](int n) -> cx_common::Status {
        const int attempt = n - 1;
        const auto start = opts_.clock->Now();
        auto r = client->Object.CompleteMultipartUpload(cx_common::Background(), *name, rec->UploadId, &opt);
        ::lister::metrics::ObserveCall("EndMultiUpload", jobId, Since(opts_.clock, start));
        bool completed = r.has_value();
        if (completed) {
          log.Info("EndMultiUpload Success", {Int("partsUpload.Part", static_cast<int64_t>(opt.Parts.size())),
                                              String("resultPath", *name)});
        } else if (const auto* e = trelkit::AsErrorResponse(r.error());
                   e && e->Code == "NoSuchUpload" && CompletedAlready(client, *name, opt.Parts)) {
          // The answer of an earlier attempt that completed the upload may have been lost on the
          // way; then the upload is gone and the object is there with the digest of these parts.
          log.Info("EndMultiUpload completed by an earlier attempt", {String("resultPath", *name)});
          completed = true;
        }
        if (completed) {
          // Set before the cache entry is removed: whoever still holds this record then sees that
          // it is finished and adds no rows.
          rec->SetOver(true);
          // The object is complete at this point, so a status that cannot be reported is only
          // logged and does not cause another completion.
          if (isFail && !Api()->ReportTaskResultUploadState(jobId, "3")) log.Warn("result-store status 3 not reported");
          table.RemoveUploadCache(jobId);
          log.Info(what + " suc", {Bool("res", true)});
          return cx_common::Ok();
        }
        // Reached only when the request failed, so r holds an error here.
        lastErr = MaskValue(r.error().Text(), rec->UploadId);
        log.Error("CompleteMultipartUpload err", {String("resultPath", *name), String("UploadId", std::string(cx_common::kSecretMask)),
                                                  Int("parts", static_cast<int64_t>(opt.Parts.size())),
                                                  Int("attempt", attempt), String("error", lastErr)});
        ::lister::metrics::CountError("CompleteMultipartUpload", jobId);
        return cx_common::Fail(r.error());
      });
  if (completion) return cx_common::Ok();
  log.Info(what + " suc", {Bool("res", false)});
  return cx_common::Fail(cx_common::ErrorKind::kUnavailable, what + ": completion failed: " + lastErr);
}

cx_common::Status DravoVaboCall::EndReportFailedFiles(const trelkit::ClientPtr& client, const std::string& jobId) {
  return EndReport(Kind::kFail, client, jobId);
}

cx_common::Status DravoVaboCall::EndReportReportFormFiles(const trelkit::ClientPtr& client, const std::string& jobId) {
  // With the report form switched off this is a success, and neither table nor client is touched.
  if (!opts_.settings().reportEnable) {
    Log().Info("not enabled, skip EndReportReportFormFiles", {String("jobId", jobId)});
    return cx_common::Ok();
  }
  return EndReport(Kind::kReport, client, jobId);
}

// A replaceable function object rather than a plain function. The default creates one instance at
// the first call, which is thread-safe for a local static, and shares it among all callers.
std::function<std::shared_ptr<DravoVaboCallIF>()> GetDravoVaboCall = [] {
  static const std::shared_ptr<DravoVaboCallIF> vaboApi = std::make_shared<DravoVaboCall>();
  return vaboApi;
};

}  // namespace lister::service::vabocall
