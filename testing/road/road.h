// One local migration from end to end, as a newcomer's run and the cross-process tests make it:
// on loopback ports chosen at run time, the stand-in control plane and the object-store stand-in
// (both in this process), s3rver as the S3-compatible source (seeded with a tree; or a bucket of
// the object-store stand-in itself), kevrane and one or more trulmet processes with
// configurations derived from the local default files. The run submits one job (source ->
// object store), lets it be watched, and judges at
// the end every object the store holds against its source, byte for byte and by a CRC-64 of the
// store's own code.
//
// The services run as child processes in process groups of their own; their output goes to
// one file per process in the run's log directory (a restarted process appends to its file).
// Everything stops when the Road goes.
//
// Not copyable. The reading functions may be called from any thread; starting and stopping the
// processes is for one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "framework/cx_common/error.h"
#include "testing/road/config.h"
#include "testing/road/tree.h"
#include "testing/support/child_process.h"

namespace testing_cloudapi {
class ControlPlane;
}
namespace testing_vabo {
class Server;
}
namespace testing_support {
class ReservedPort;
}

namespace httplib {
class Client;
}

namespace testing_road {

// A PUT of `body` at `path` of 127.0.0.1:`port` over `client` (made when null, kept alive from
// one call to the next), as the run seeds s3rver. One that got no answer is sent again on a new
// connection, `tries` times in all, each retry told on stderr with the reason; an answer other
// than 200 is final. The error names the answer, or why none came.
cx_common::Status PutWithRetry(std::unique_ptr<httplib::Client>& client, int port, const std::string& path,
                               const std::string& body, int tries);

struct Options {
  std::string kevraneBin, trulmetBin;
  // The local default configurations the run's are derived from (configs/<program>/cx_config.yaml).
  std::string kevraneConfig, trulmetConfig;
  // s3rver's program (node_modules/s3rver/bin/s3rver.js of the pinned test peers) and node.
  std::string s3rverScript;
  std::string node = "node";
  // Where the run keeps its configurations, the lister's job stores and s3rver's data; created.
  std::string workDir;
  // Where the services' output goes, one file each; empty: "<workDir>/logs".
  std::string logDir;

  // Where the source bucket is: in s3rver (an "S3Protocol" job), or in the object-store
  // stand-in beside the destination (a "VABO" job; the bucket then needs the "<name>-<digits>"
  // form the stand-in routes by, and no s3rver runs).
  enum class Source { kS3rver, kStore };
  Source source = Source::kS3rver;
  std::string bucket = "sample";  // the source bucket
  std::vector<SourceObject> objects;
  std::string jobId = "local-migration-1";
  std::string dstBucket = "local-dst-1250000000";
  int64_t limitSpeed = 10000;  // the job's speed limit as the control plane gives it
  int64_t limitQps = 2000;
  int workers = 1;
  bool startWorkers = true;  // false: the workers wait for StartWorker
  // Settings of the run's configurations, after the ones the run sets itself.
  std::vector<Setting> listerSettings, workerSettings;
  // The registry stand-in's program (vestrel-standin). When set, it runs too, the services' built-in
  // registry server table names it, and both register with it (vestrelConfig.enable); it tells
  // each registration, heartbeat and deregistration in its log file.
  std::string registryBin;
};

// What the run has done so far.
struct Progress {
  std::string state;  // the job's last state reported to the control plane ("7" running, "9" success, ...)
  int64_t filesTotal = 0, bytesTotal = 0;
  // Source objects whose key the store holds with the source's size.
  int64_t filesLanded = 0, bytesLanded = 0;
  // The lister's last progress report, when one came: files copied and failed, bytes copied.
  std::optional<int64_t> reportedCopied, reportedFailed, reportedCopiedBytes;
};

// The judgement of the store against the source.
struct Check {
  int64_t matched = 0, matchedBytes = 0;
  std::vector<std::string> missing;    // source keys the store does not hold
  std::vector<std::string> differing;  // held with other bytes, or a stored CRC-64 that is not theirs
  std::vector<std::string> unexpected; // keys the store holds that the source never had, or that should have failed
  bool Passed() const { return missing.empty() && differing.empty() && unexpected.empty(); }
  std::string Describe() const;
};

// The text of a query-escaped name: "+" a blank, "%XX" that byte; a "%" without two hex digits
// stays as it is.
std::string QueryUnescape(const std::string& text);

// "7" RUNNING, "9" SUCCESS, "10" FAILURE, "13" DELETION, "101" STOP.
bool FinalState(const std::string& state);

// The figures of a finished job agree: every file of the source was copied or failed, and the
// lister counted as many files copied as the store holds. Empty when they agree; otherwise what
// disagrees, with both numbers.
std::string CountDisagreement(int64_t copied, int64_t failed, int64_t inSource, std::optional<int64_t> listerCounted);

// The lines of a service's log (its console format) that a clean run does not write: every line at
// error level or above, and every warning about one file (one that names a "file" or "filePath").
std::vector<std::string> LogProblems(const std::string& text);

// "1.5 MiB"; "2.0 MB/s" (bytes over seconds, 0 for no time).
std::string Mib(int64_t bytes);
std::string Rate(int64_t bytes, double seconds);
// The line that shows a run's progress `seconds` after the job's start. Once every source object
// landed (the last `landedAfter` seconds after the start) it says so and that the run waits for
// the job's end, instead of a rate that would fall while it waits.
std::string ProgressLine(const Progress& p, double seconds, double landedAfter);

class Road {
 public:
  // Starts everything, seeds the source, submits the job and waits until the lister runs it;
  // the workers start then (unless startWorkers is false). The error names what failed and
  // leaves the logs in place.
  static cx_common::Result<std::unique_ptr<Road>> Start(Options options);
  ~Road();
  Road(const Road&) = delete;
  Road& operator=(const Road&) = delete;

  const Options& options() const { return options_; }
  const std::string& logDir() const { return logDir_; }
  std::string LogFile(const std::string& process) const;
  testing_cloudapi::ControlPlane& controlPlane() { return *cp_; }
  testing_vabo::Server& store() { return *store_; }
  // "http://127.0.0.1:<port>" of the source: s3rver's, or the object-store stand-in's.
  std::string sourceEndpoint() const;

  // The processes; null while one is not running (before its start, after a kill).
  testing_support::ChildProcess* lister() { return lister_.get(); }
  testing_support::ChildProcess* worker(int i) { return i < static_cast<int>(workers_.size()) ? workers_[i].get() : nullptr; }
  int workerCount() const { return static_cast<int>(workers_.size()); }
  // The metrics port of worker `i` (its "promPort"); 0 for a worker never configured.
  int workerMetricsPort(int i) const;

  // Starts worker `i` (0-based; one past the last adds a worker with ports of its own), waiting
  // for its start line. A worker restarted keeps its ports, so the lister sees the same worker.
  cx_common::Status StartWorker(int i);
  // kill -9: the process ends at once, nothing of it runs on.
  void KillWorker(int i);
  cx_common::Status StartLister();
  void KillLister();

  // Removes an object from the source (as if another client deleted it).
  cx_common::Status DeleteSource(const std::string& key);
  // Writes another version of an object at the source (as if another client overwrote it).
  cx_common::Status ReplaceSource(const std::string& key, const std::string& bytes);

  Progress Poll() const;
  // Waits until the job reached a final state at the control plane; its state (possibly not
  // final when `limit` passed or `stop` turned true).
  std::string WaitFinal(std::chrono::milliseconds limit, const std::function<bool()>& stop = {}) const;

  // Every source object against the store: present with the same bytes and a stored CRC-64 that
  // is the bytes' own; `absent` keys must not be there (objects removed from the source), and
  // `unjudged` keys are not looked at (objects the source changed while they were copied).
  Check Verify(const std::set<std::string>& absent = {}, const std::set<std::string>& unjudged = {}) const;
  // The store's objects under the job's destination bucket, keyed by name, with their sizes.
  std::map<std::string, uint64_t> Landed() const;
  // The failed-file list of the job ("failFiles/<job>.csv" in the lister's result bucket), and
  // the keys in it in the order listed (a key listed twice shows twice), query-escaping undone
  // so that they read as the source names them.
  std::optional<std::string> FailedFileList() const;
  std::vector<std::string> FailedKeys() const;
  // "<result bucket>/failFiles/<job>.csv".
  std::string failedFileListName() const;

  // What the registry stand-in accepted so far (with Options::registryBin only).
  struct RegistryCounts {
    int registrations = 0, heartbeats = 0, deregistrations = 0;
  };
  std::optional<RegistryCounts> Registry() const;

  // Stops the services with SIGTERM and waits for them; an error names each that did not end
  // with exit code 0 (or had to be killed). The stand-ins stop when the Road goes.
  cx_common::Status Stop(std::chrono::milliseconds grace = std::chrono::seconds(20));

 private:
  explicit Road(Options options);
  cx_common::Status Setup();
  cx_common::Status StartSource();
  cx_common::Status StartRegistry();
  cx_common::Status Seed();
  cx_common::Status WriteConfigs();
  cx_common::Status WriteWorkerConfig(int i);
  cx_common::Status SubmitJob();
  cx_common::Result<std::unique_ptr<testing_support::ChildProcess>> Launch(const std::string& name,
                                                                            const std::string& program,
                                                                            const std::string& config,
                                                                            const std::string& cwd,
                                                                            const std::string& startLine);

  Options options_;
  std::string logDir_;
  std::string listerToken_, listerSecretId_, listerSecretKey_, cipherKey_, resultBucket_;
  std::unique_ptr<testing_cloudapi::ControlPlane> cp_;
  std::unique_ptr<testing_vabo::Server> store_;
  std::unique_ptr<testing_support::ChildProcess> s3rver_;
  int s3rverPort_ = 0;
  std::unique_ptr<testing_support::ReservedPort> listerGrpc_, listerProm_;
  std::vector<std::unique_ptr<testing_support::ReservedPort>> workerPorts_;  // gRPC and metrics of each worker
  std::unique_ptr<testing_support::ChildProcess> lister_;
  std::vector<std::unique_ptr<testing_support::ChildProcess>> workers_;
  std::map<std::string, int> starts_;  // process name -> times started
  std::unique_ptr<testing_support::ChildProcess> registry_;
  std::vector<std::string> serviceEnv_;   // added to the services' environment
  std::vector<Setting> registrySettings_;  // of both services' configurations
};

}  // namespace testing_road
