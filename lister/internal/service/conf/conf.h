// The lister's own configuration record, ListerConfig: every section it reads, with the
// minimums and defaults of the job engine's settings, the "DRAVO-" environment overrides and the
// masked start-up log.
//
// ListerConfig is filled once by initConfig on the main task before anything that reads it
// starts, and read without locking afterwards; nothing else writes it (apart from the one fill-in
// of ListerIp by the job intake). LoadListerConfig is the pure part, for tests and tools.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "framework/cx_common/error.h"
#include "framework/cx_config/value.h"
#include "framework/cx_logger/logger.h"
#include "framework/cxgrpc/utils/tls.h"

namespace lister::service::conf {

struct QuenlorCloud {
  std::string SecretId, SecretKey, Host, Region, Bucket;
};

struct GlobalListerConf {
  int32_t GetTaskInterval = 0;
  int64_t FragTimeout = 0;
  int64_t FragDeadTimeout = 0;
  int64_t FragRetryMaxTimes = 0;
  int64_t JudgeFragTimeoutInterval = 0;
  int32_t GetWorkerLevelInterval = 0;
  int64_t FragMaxSize = 0;
  int64_t FragMaxNum = 0;
  int64_t FailFilePartSize = 0;
  int64_t ListRate = 0;
  int64_t SpeedInterval = 0;
  int64_t FragInterval = 0;  // milliseconds
  int64_t SpeedPodUnit = 0;
  int64_t DefaultNoLimitSpeed = 0;  // megabits per second
  int64_t DefaultNoLimitQps = 0;
  int64_t DefaultMaxQuarlSpeed = 0;
  int64_t SpeedVersion = 0;
  bool UseInternalDomain = false;
  bool UseAccelerateDomain = false;
  int64_t MaxFragNumInQueue = 0;
  bool EnableLocalManifestURL = false;
  int64_t MaxRunningTask = 0;
};

// The MigrationService's access: the token every worker call carries (the workers' setting holds
// the same one; empty: only callers on this host are served), and TLS: the server's certificate
// and key as PEM files, and for mutual TLS the CA that signs the workers' certificates (all empty:
// plain text).
struct RpcConfig {
  std::string Token;
  std::string TlsCertFile;
  std::string TlsKeyFile;
  std::string TlsClientCaFile;
  // What the bootstrapper serves with (Bootstrapper::SetTls).
  cxgrpc::utils::ServerTls Tls() const {
    return {.CertFile = TlsCertFile, .KeyFile = TlsKeyFile, .ClientCaFile = TlsClientCaFile};
  }
};

struct PProfConfig {
  std::string Port;
  bool IsOpen = false;
};

struct DiversionConfig {
  bool Enabled = false;
  std::string URL;
  std::vector<std::string> DiversionId;
};

struct ListerInfo {
  int8_t Mode = 0;  // 0 inner mode, 1 outer mode
  std::string ListerIp;
  // Where the per-job stores live instead of the mode's place (backup::StoreDirsForMode): for
  // hosts without the data disk, and for tests. Empty: the mode's place.
  std::string StoreDir;
  // Local runs: "http://<loopback>:<port>" of a source stand-in (an S3 server on this host) that
  // gets every request of the listers of job-chosen hosts, which the outbound-safe client of
  // inner mode would refuse as it must in a deployment. Empty in a deployment; any other value is
  // refused at start-up with an error record and changes nothing.
  std::string LocalSourceEndpoint;
};

struct IncreaseConfig {
  std::string SecretId, SecretKey;
};

struct VaboConfEx {
  bool Enable = false;
  std::string Prefix, Bucket, Region, SecretId, SecretKey;
};

struct ObsConfig {
  bool IsParallelFileSystem = false;
  std::vector<std::string> ParallelFileSystemBuckets;
};

struct listerConfig {
  conf::QuenlorCloud QuenlorCloud;
  GlobalListerConf GlobalConf;
  conf::PProfConfig PProfConfig;
  conf::DiversionConfig DiversionConfig;
  conf::ListerInfo ListerInfo;
  std::map<std::string, bool> Platforms;
  std::map<std::string, bool> Regions;
  conf::IncreaseConfig IncreaseConfig;
  conf::VaboConfEx VaboConfEx;
  conf::ObsConfig ObsConfig;
  conf::RpcConfig RpcConfig;
};

// The process-wide record.
extern listerConfig ListerConfig;

// Where LoadListerConfig reads from: the top-level sections of the loaded file (null when
// absent), the environment (empty when unset) and the host's outbound address.
struct Sources {
  std::function<cx_config::ValuePtr(std::string_view section)> section;
  std::function<std::string(const std::string& name)> env;
  std::function<cx_common::Result<std::string>()> outboundIP;
};
// The process's own: the global configuration, getenv and GetOutboundIP.
Sources ProcessSources();

// Decodes and checks every section as initConfig does, logging to `log` (the secret values
// masked). The error's text is the whole fatal message ("init global config error" followed by
// the decoder's text, for instance).
cx_common::Result<listerConfig> LoadListerConfig(const Sources& sources, const cx_logger::Logger& log);

// Fills ListerConfig from the process's sources; a decoding error is logged at fatal level on
// `log` and ends the process with exit code 1.
void initConfig(const Sources& sources, const cx_logger::Logger& log);
void initConfig(const cx_logger::Logger& log);
void initConfig();  // on the lister's application logger

}  // namespace lister::service::conf
