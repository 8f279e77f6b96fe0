// Frag: one batch of source files cut for the workers, with the times the engine last heard of it
// and how often it handed it out again.
//
// Concurrency: the heart times, Retry and Over are atomic (the dispatch, the heartbeat intake and
// the time-out pass touch one frag from different tasks); BaseInfo is filled before the frag is
// shared and only read afterwards.
//
// Stored form: an unfinished frag lives in its job's store under "FragSet.BaseInfo.<id>" as
// {"TaskId":..,"FragId":..,"Files":[..]} with each file in the File message's JSON form (field
// names as keys, empty fields left out); the runtime part is not stored.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/cx_common/clock.h"
#include "framework/cx_common/error.h"
#include "lister/pkg/jobstore/store.h"

namespace api {
class File;
}

namespace lister::service::models {

using FilePtr = std::shared_ptr<api::File>;

struct FragBaseInfo {
  std::string TaskId;
  int64_t FragId = 0;
  std::vector<FilePtr> Files;
};

// A point in time that tasks set and read without a lock; empty until first set.
class AtomicTime {
 public:
  void Store(cx_common::WallTime t) { ns_.store(t.time_since_epoch().count()); }
  void Clear() { ns_.store(kEmpty); }
  std::optional<cx_common::WallTime> Load() const;

 private:
  static constexpr int64_t kEmpty = std::numeric_limits<int64_t>::min();
  std::atomic<int64_t> ns_{kEmpty};
};

struct FragRuntimeInfo {
  AtomicTime FirstHeart;
  AtomicTime LastHeart;
  std::atomic<int64_t> Retry{0};
  // Empty, or the moment by which a worker must name the frag before it is sent again, sooner
  // than FragTimeout: set when its holder may be gone (a restart of the lister, a worker whose
  // reports stopped), cleared by the next heartbeat or dispatch.
  AtomicTime HeartDeadline;
  // No copy of the frag is out at a worker or in the queue (restored, never handed out): it is
  // queued again as it is, not re-sent with a raised count.
  std::atomic<bool> Unsent{false};
  // The worker ("ip:port") that pulled the latest copy; null until a pull names one.
  std::atomic<std::shared_ptr<const std::string>> Holder;
};

class Frag {
 public:
  explicit Frag(std::shared_ptr<FragBaseInfo> base = std::make_shared<FragBaseInfo>()) : BaseInfo(std::move(base)) {}
  Frag(const Frag&) = delete;
  Frag& operator=(const Frag&) = delete;

  // The current calendar time of `clock` (null: the system clock).
  void UpdateFirstHeart(const cx_common::ClockPtr& clock = nullptr);
  void UpdateLastHeart(const cx_common::ClockPtr& clock = nullptr);
  // FUTURE_DATE: a moment no time-out test reaches.
  void InitFirstHeart();
  void InitLastHeart();
  void IncrRetry() { RuntimeInfo.Retry.fetch_add(1); }
  void SetOver() { Over.store(true); }

  std::shared_ptr<FragBaseInfo> BaseInfo;
  FragRuntimeInfo RuntimeInfo;
  std::atomic<bool> Over{false};
};

using FragPtr = std::shared_ptr<Frag>;

// "FragSet.BaseInfo." + the frag id in decimal.
inline constexpr std::string_view kFragBaseInfoKeyPrefix = "FragSet.BaseInfo.";
std::string BuildFragBaseInfoKey(int64_t fragId);

// "FragSet.Queued." + the frag id: the frag's latest copy waits in the job's queue and no worker
// has pulled it. Written before each queueing, removed at the pull and with the frag's record. A
// record without it (a store of an earlier version among them) counts as handed out.
inline constexpr std::string_view kFragQueuedKeyPrefix = "FragSet.Queued.";
std::string BuildFragQueuedKey(int64_t fragId);

// "FragSet.Retry." + the frag id: the retry count of the frag's latest copy in decimal, written
// before a re-sent copy is queued and removed with the frag's record. Without it (a frag never
// re-sent, a store of an earlier version) the count is 0. A restart keeps the count, so that the
// result of a copy re-sent before it is still taken, and a late one of an older copy refused.
inline constexpr std::string_view kFragRetryKeyPrefix = "FragSet.Retry.";
std::string BuildFragRetryKey(int64_t fragId);

// Whether a listed file can go into a frag: its stored form is JSON, which holds text only, so a
// path (or any other text field) that is not UTF-8 cannot be stored without changing it. The
// cutting fails such a file with the error's text as its reason instead of storing a different
// name.
cx_common::Status CheckStorableFile(const api::File& file);

// The JSON form of one File message: its field names as keys, fields holding their empty value
// left out, the size as a plain number. A file that CheckStorableFile refuses is an error.
cx_common::Result<std::string> FileToJson(const api::File& file);
cx_common::Result<FilePtr> FileFromJson(std::string_view json);

// The stored form of a frag's base part. Reading ignores keys it does not know and takes a
// missing key as its empty value; anything else that does not fit the form is an error, as is
// writing a frag with a file that CheckStorableFile refuses or a job id that is not UTF-8.
cx_common::Result<std::string> FragBaseInfoToJson(const FragBaseInfo& base);
cx_common::Result<FragBaseInfo> FragBaseInfoFromJson(std::string_view json);

// Writes the frag under its key; removes it (and its queued mark) when the frag is done.
cx_common::Status StoreFragBaseInfo(jobstore::Store& store, const FragBaseInfo& base);
cx_common::Status DeleteFragBaseInfo(jobstore::Store& store, int64_t fragId);
// Adds the deletions of DeleteFragBaseInfo to `batch`.
void DeleteFragBaseInfo(jobstore::WriteBatch& batch, int64_t fragId);
// The queued mark: set before a copy is queued, cleared when a worker pulls it.
cx_common::Status MarkFragQueued(jobstore::Store& store, int64_t fragId, bool queued);
cx_common::Status StoreFragRetry(jobstore::Store& store, int64_t fragId, int64_t retry);

// Every stored frag of a job, in key order. A value that cannot be read is left out and its key
// reported in `badKeys`, so that one damaged entry does not stop the job's recovery.
struct StoredFrags {
  std::vector<FragBaseInfo> frags;
  std::vector<std::string> badKeys;
};
cx_common::Result<StoredFrags> LoadFragBaseInfos(jobstore::Store& store);

}  // namespace lister::service::models
