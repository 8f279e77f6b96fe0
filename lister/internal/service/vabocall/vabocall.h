// The writer of a job's two result files in `vabo`: the failed-file list (one row per file a
// worker failed to migrate; a retry job reads it back) and the report form (one row per migrated
// or failed file with both sides' digests). Each file is one multipart upload: rows collect in a
// buffer, a part goes up whenever the buffer outgrows FailFilePartSize, and the finalizer has the
// rest uploaded as the last part and the upload completed.
//
// What a crash must not lose: rows taken but not yet uploaded are written to the job's store in
// the same batch as the fold of the frag result that produced them (ReportResultFiles), so the
// store holds both or neither. Rows of one frag enter a file once: the frag ids whose rows a file
// holds are stored with the rows. A fresh upload's id and header reach the store before any row
// or part of it: while the store refuses them, the results are refused and the write is made
// again at the next call. A completion that fails is tried again a bounded number of
// times; until one succeeds the upload state and its store records stay, status "3" is reported
// only after it, and the caller is told, so that the job's store is kept for the next start.
//
// The upload id and the result buckets' credentials never reach a log line: texts that could
// carry the id (a request URL inside an error) are masked before they are logged.
//
// Concurrency: callers hold the job record's mutex around every call for that job, so the
// result-file work of one job is serialised; different jobs run in parallel. DravoVaboCall keeps
// no per-job state of its own (that lives in the taskupload tables).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "framework/cx_common/clock.h"
#include "framework/cx_common/error.h"
#include "framework/cx_logger/logger.h"
#include "lister/internal/service/apicall/apicall.h"
#include "lister/internal/service/taskupload/taskupload.h"
#include "lister/pkg/jobstore/store.h"
#include "trelkit/client.h"

namespace api {
class FragResult;
}

namespace lister::service::vabocall {

inline constexpr std::string_view kFailFileHeader = "FileName,FileSize(B),FailureTime,FailureReason,UploadId\n";
inline constexpr std::string_view kReportFormHeader = "SrcPath,SrcEtag,SrcCrc64,DstPath,DstEtag,DstCrc64\n";

// What the writer reads of the configuration, at every call.
struct Settings {
  int64_t failFilePartSize = 0;  // global_conf.FailFilePartSize
  bool reportEnable = false;     // vabo_conf_ex.Enable
  std::string reportPrefix;      // vabo_conf_ex.Prefix
};
Settings SettingsFromConfig();

struct Options {
  std::function<Settings()> settings;                     // null: SettingsFromConfig
  std::function<std::shared_ptr<apicall::ApiCallIf>()> api;  // null: apicall::GetApiCall
  cx_common::ClockPtr clock = nullptr;                   // every pause; null: the system clock
  taskupload::taskUploadServiceImpl* failTable = nullptr;    // null: GetUploadFailService()
  taskupload::taskUploadServiceImpl* reportTable = nullptr;  // null: GetUploadReportService()
  cx_logger::Logger logger;                              // Nop: the application logger
  int partTries = 10;                                    // attempts of one part upload
  int completeTries = 5;                                 // attempts of one completion
  std::chrono::milliseconds beforeComplete{2000};        // pause before the first completion
  std::chrono::milliseconds completePause{2000};         // pause between completion attempts
};

// The frag-result fold that the rows join: writes `rows` together with its own keys in one
// store batch and answers whether it did (Task::AddFragResult(result, rows) is one).
using Fold = std::function<bool(const jobstore::WriteBatch& rows)>;

class DravoVaboCallIF {
 public:
  virtual ~DravoVaboCallIF() = default;
  // Uploads the rest of the job's failed-file list as its last part and completes the upload;
  // reports status "3" after a completion that succeeded. An error: the file is not complete and
  // the upload state (in memory and in the job's store) is kept for another attempt.
  virtual cx_common::Status EndReportFailedFiles(const trelkit::ClientPtr& client, const std::string& jobId) = 0;
  virtual cx_common::Status EndReportReportFormFiles(const trelkit::ClientPtr& client, const std::string& jobId) = 0;
  // Takes a frag result's failed-file rows (true: the result may be taken in), writing what it
  // took to the job's store on its own.
  virtual bool ReportFailedFiles(const trelkit::ClientPtr& client, const api::FragResult& result) = 0;
  virtual bool ReportReportFormFiles(const trelkit::ClientPtr& client, const api::FragResult& result) = 0;
  // The intake's call: the rows of both files and the fold in one store batch. False (nothing
  // taken, nothing folded) when a file step or the fold fails; the worker sends the result again.
  virtual bool ReportResultFiles(const trelkit::ClientPtr& failClient, const trelkit::ClientPtr& reportClient,
                                 const api::FragResult& result, const Fold& fold) = 0;
};

class DravoVaboCall final : public DravoVaboCallIF {
 public:
  explicit DravoVaboCall(Options options = {});

  cx_common::Status EndReportFailedFiles(const trelkit::ClientPtr& client, const std::string& jobId) override;
  cx_common::Status EndReportReportFormFiles(const trelkit::ClientPtr& client, const std::string& jobId) override;
  bool ReportFailedFiles(const trelkit::ClientPtr& client, const api::FragResult& result) override;
  bool ReportReportFormFiles(const trelkit::ClientPtr& client, const api::FragResult& result) override;
  bool ReportResultFiles(const trelkit::ClientPtr& failClient, const trelkit::ClientPtr& reportClient,
                         const api::FragResult& result, const Fold& fold) override;

  struct Stage;
  enum class Kind { kFail, kReport };

 private:
  // Takes the rows of one file into its record (uploading a part when the buffer outgrows the
  // part size) and says what to write to the store; nothing is kept until the stage commits.
  cx_common::Result<std::unique_ptr<Stage>> StageRows(Kind kind, const trelkit::ClientPtr& client,
                                                       const api::FragResult& result, const Settings& s);
  cx_common::Status EndReport(Kind kind, const trelkit::ClientPtr& client, const std::string& jobId);
  cx_common::Result<std::string> ChooseName(Kind kind, const trelkit::ClientPtr& client, const std::string& jobId,
                         const Settings& s, const cx_logger::Logger& log);
  taskupload::taskUploadServiceImpl& Table(Kind kind) const;
  std::shared_ptr<apicall::ApiCallIf> Api() const;
  cx_logger::Logger Log() const;

  Options opts_;
};

// The process's writer.
extern std::function<std::shared_ptr<DravoVaboCallIF>()> GetDravoVaboCall;

// The newest listed version of `base` (base itself is 0, base + ".N" is N); nullopt when no
// key is listed under base. Reads every page.
cx_common::Result<std::optional<int64_t>> GetLatestFilePath(const trelkit::ClientPtr& client, const std::string& base);

// `text` with every occurrence of `secret` (and of its URL-escaped form) replaced by the mask.
std::string MaskValue(std::string text, std::string_view secret);

}  // namespace lister::service::vabocall
