// The registry client's cache files: one JSON file per service event key in one directory, so
// that a restarted process can serve lookups before the registry answers.
//
// Names: "svc#<namespace>#<service>#<event>.json" holds a version-1 discover answer,
// "svcV2#...#<event>.json" a version-2 watch answer; namespace and service are escaped as URL
// query components, so neither "#" nor "/" survives in them. Content: the record's compact JSON
// form through the project codec, with the service and access tokens left out. A save writes a
// temporary file (created afresh, mode 0600, never through a link), flushes it and renames it
// over the old file, so a reader sees the whole old file or the whole new one; a failed save is
// retried and leaves the old file as it was. A load reads the first JSON value of a file and
// ignores what follows, skips members the schema does not know, and checks the answer against
// the key its name gives.
//
// CachePersistHandler keeps only its settings: one task at a time drives it (the local
// registry's persistence task), and it takes no lock.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "framework/cx_common/clock.h"
#include "framework/cx_common/error.h"
#include "framework/cx_common/retry.h"
#include "vestrel/pkg/model/types.h"

namespace google::protobuf {
class Message;
}
namespace api::v1::model {
class DiscoverResponse;
}

namespace vestrel::plugin::localregistry::common {

// URL query escaping: letters, digits and "-_.~" stay, a blank becomes "+", every other byte
// "%XX" with upper-case digits.
std::string QueryEscape(std::string_view text);
// The reverse; a malformed escape fails (invalid argument) naming it.
cx_common::Result<std::string> QueryUnescape(std::string_view text);

// The file name (no directory) of a key; version "v2" gives the "svcV2#" form, any other the
// "svc#" form. An event type without a text form is named "unknown".
std::string ServiceEventKeyToFileName(const std::string& ns, const std::string& service, model::EventType type,
                                      std::string_view version);
// The key a cache file's name gives. Only the base name is read, so a directory with "#" in it
// does not matter. Fails for a name that is not "<kind>#<ns>#<service>#<event>.json" or has a
// malformed escape, and with "unknow event type <text>" for an event text of no event type.
cx_common::Result<model::ServiceEventKey> FileNameToServiceEventKey(std::string_view path);

// The record of a cache file's text: its first JSON value (what follows is ignored) read into
// `message` through the project codec. A text that is no such record fails (invalid argument)
// naming the fault; `message` is then left cleared.
cx_common::Status DecodeCacheText(std::string_view text, google::protobuf::Message* message);

// The version-1 form of a service file's record (`message` a version-1 discover answer, or with
// `version2` a version-2 watch answer, converted), checked against the key the file's name gives.
// For a version-1 record the very record. Fails with the conversion's or the check's error.
cx_common::Result<std::shared_ptr<::api::v1::model::DiscoverResponse>> CheckServiceRecord(
    const model::ServiceEventKey& key, const std::shared_ptr<google::protobuf::Message>& message, bool version2);

// One loaded service file.
struct CacheFileInfo {
  // The answer in version-1 form, instances and nearby destinations sorted; for a version-1
  // file the very record RealMsg holds.
  std::shared_ptr<::api::v1::model::DiscoverResponse> HandleMsg;
  // The record as read (version 1 or 2); none in the bulk load.
  std::shared_ptr<google::protobuf::Message> RealMsg;
  // The file's modification time, which tells its age.
  std::filesystem::file_time_type ModTime;
};

class CachePersistHandler {
 public:
  // Makes sure the directory exists (created with its parents, 0755); fails with 1002 "fail to
  // init cachePersistHandler" and the directory's error as cause. `clock` (null: the system
  // clock) times the pauses between attempts.
  static cx_common::Result<std::unique_ptr<CachePersistHandler>> New(std::string dir, int maxWriteRetry, int maxReadRetry,
                                                                      cx_common::Duration retryInterval,
                                                                      cx_common::ClockPtr clock = nullptr);
  CachePersistHandler(const CachePersistHandler&) = delete;
  CachePersistHandler& operator=(const CachePersistHandler&) = delete;

  const std::string& PersistDir() const { return persistDir_; }

  // Encodes once, then makes up to maxWriteRetry+1 attempts with a pause after each failed one.
  // Every outcome is logged; nothing is reported to the caller.
  void SaveMessageToFile(const std::string& file, const google::protobuf::Message& message);
  // Removes the file with up to maxWriteRetry+1 attempts; a missing file ends at once.
  void DeleteCacheFromFile(const std::string& file);
  // Reads the file into `message` with up to maxReadRetry retries of a decode failure; a file
  // that cannot be opened fails at once with 3001 "fail to read file cache". No content check.
  cx_common::Status LoadMessageFromFile(const std::string& file, google::protobuf::Message* message);
  // Loads and checks one service file: the name's key, the file's status, one read, and the
  // version-1 form checked against the key (a version-2 file after conversion). Failures are
  // logged and give none.
  std::optional<CacheFileInfo> LoadPersistedService(const std::string& file, std::string_view version);
  // The key's file: the "svcV2#" one when it loads, else the "svc#" one; none when neither does.
  std::optional<CacheFileInfo> LoadPersistedServiceOfKey(const model::ServiceEventKey& key);
  // Every version-1 service file of the directory, checked the same way; files that fail are
  // logged and skipped; none when no file matches.
  std::optional<std::map<model::ServiceEventKey, CacheFileInfo>> LoadPersistedServices();

 private:
  CachePersistHandler(std::string dir, int maxWriteRetry, int maxReadRetry, cx_common::Duration retryInterval,
                      cx_common::ClockPtr clock);
  cx_common::Status WriteOnce(const std::string& path, const std::string& data);
  cx_common::Status ReadWithRetry(const std::string& path, google::protobuf::Message* message, int retryLimit);
  cx_common::Result<model::ServiceEventKey> LoadChecked(const std::string& path,
                                                        const std::shared_ptr<google::protobuf::Message>& message,
                                                        bool version2, CacheFileInfo& info);
  // `retries` tries after the first, retryInterval_ apart.
  cx_common::RetryPolicy Policy(int retries) const;

  std::string persistDir_;
  int maxWriteRetry_;
  int maxReadRetry_;
  cx_common::Duration retryInterval_;
  cx_common::ClockPtr clock_;
};

}  // namespace vestrel::plugin::localregistry::common
