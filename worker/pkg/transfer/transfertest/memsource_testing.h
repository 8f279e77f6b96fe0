// MemSource: a source of objects held in memory, the TransInMem of the pipeline's tests and
// benchmarks. It keeps the downloaders' contract (a token per request, the file's read slot
// around a ranged read, bodies wrapped by the job's IO counter) and lets a test change what an
// object's metadata says, fail the next requests with chosen errors, throw, and count requests.
//
// Errors of kind kUnavailable or kDeadline are the ones another attempt may cure
// (CheckErrorCanRetry); every other kind is final.
//
// Test support, not linked into the programs. Safe for concurrent use.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "framework/cx_common/error.h"
#include "worker/pkg/transfer/transfer.h"

namespace worker::transfer::transfertest {

struct MemObject {
  std::string content;
  std::string lastModified = "Mon, 02 Jan 2006 15:04:05 GMT";
  bool withCrc64 = true;        // "Crc64" the content's CRC-64/ECMA-182; false: empty
  std::optional<std::string> crc64;  // set: this text instead
  bool withMd5 = false;         // "ContentMd5" the Base64 MD5 of the content
  HeaderMap meta;               // user metadata, names with the "X-Vabo-Meta-" prefix
  std::optional<int64_t> size;  // set: the size the metadata reports instead of the length
  // Sample digests that differ from the content's (a source that changed under the copy).
  bool corruptSample = false;

  static MemObject Of(std::string content) {
    MemObject o;
    o.content = std::move(content);
    return o;
  }
};

class MemSource final : public TransInMem {
 public:
  enum class Call { kMeta, kDownload, kSample };

  void Put(const std::string& path, MemObject object);
  // The next requests of `call` fail with `errors`, one each, before the source serves again.
  void FailNext(Call call, std::vector<cx_common::Error> errors);
  // Runs before each request of `call` (may throw, to test the pipeline's crash guard).
  void OnCall(Call call, std::function<void()> hook);

  bool CheckErrorCanRetry(const std::optional<cx_common::Error>& err) override;
  cx_common::Result<fennic::BodyReaderPtr> Download(const cx_common::ContextPtr& ctx, const Task& task, TaskChunkNode& tn,
                                                    tokenbucket::TokenBucket& qpsLimiter) override;
  cx_common::Result<SourceMeta> DownloadMeta(const cx_common::ContextPtr& ctx, const Task& task,
                                             tokenbucket::TokenBucket& qpsLimiter) override;
  cx_common::Result<std::vector<std::string>> DownloadSample(const cx_common::ContextPtr& ctx, const Task& task,
                                                             tokenbucket::TokenBucket& qpsLimiter,
                                                             const std::vector<std::string>& ranges) override;

  int64_t Calls(Call call) const;
  // The entity tag a metadata read answers for the object at `path`; empty when there is none.
  std::string EtagOf(const std::string& path) const;
  // The byte ranges read so far ("a-b", or "all"), in the order served.
  std::vector<std::string> Reads() const;

 private:
  std::optional<cx_common::Error> Before(Call call);
  // An object with its digests, computed once when it is put.
  struct Stored {
    MemObject obj;
    std::string etag, md5, crc64;
  };
  std::shared_ptr<const Stored> Find(const std::string& path) const;

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<const Stored>> objects_;  // shared: a read copies no content
  std::map<Call, std::deque<cx_common::Error>> failures_;
  std::map<Call, std::function<void()>> hooks_;
  std::map<Call, int64_t> calls_;
  std::vector<std::string> reads_;
};

}  // namespace worker::transfer::transfertest
