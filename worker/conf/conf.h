// The worker's own configuration record, WorkerConfig: the sections "globalConf", "ruvoConf",
// "listerConf", "pprofConf" and "regions", the host's address and the gRPC port, with the
// defaults and clamps of every setting and the "DRAVO-" environment overrides.
//
// WorkerConfig is filled once by initConfig on the main task before any task of the worker
// starts and is read without locks afterwards; a reload of the file does not change it.
// LoadWorkerConfig is the pure part: it reads through Sources, so tests give it any file,
// environment, interface list and host memory.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>

#include "framework/cx_common/error.h"
#include "framework/cx_config/value.h"
#include "framework/cx_logger/logger.h"
#include "framework/cxgrpc/utils/tls.h"

namespace worker::conf {

struct GlobalWorkerConf {
  int64_t UpdateFragResultRetryNum = 0;
  int64_t UpdateFragResultSleepTime = 0;  // seconds
  int64_t QueryTaskStateInterval = 0;     // seconds
  int64_t ReportWorkerInterval = 0;       // seconds
  int64_t ConsumeAllFragTaskQpsTokenInterval = 0;
  int64_t FileMigrateTryTimes = 0;
  int64_t FileMigrateRetryInterval = 0;  // seconds
  int64_t FileMaxSize = 0;               // bytes
  int64_t TaskMaxFileNum = 0;
  int64_t BaseWorkerMaxConcurrentFileNum = 0;
  int64_t BaseWorkerMaxConcurrentFileSize = 0;
  int64_t MaxValidFileLoad = 0;
  int64_t FileConcurrentNum = 0;
  int64_t PartSize = 0;  // bytes
  int64_t UploadPartTimeout = 0;    // seconds
  int64_t DownloadPartTimeout = 0;  // seconds
  int64_t PerHostMaxIdle = 0;
  int64_t TrafficLimit = 0;
  int64_t MemWidthCap = 0;  // bytes
  int64_t ChanSize = 0;
  int64_t PoolExpansionThreshold = 0;
  int64_t GlobalStandAloneFlowSpeed = 0;
  int64_t GlobalSrcNotGetQps = 0;
  int64_t GlobalSrcGetQps = 0;
  int64_t GlobalDstNotGetQps = 0;
  int64_t MemStrategy = 0;
  int64_t ManualMemAllocStrategy = 0;
  int64_t MemGCInterval = 0;  // minutes; 0 or less: no release loop
  std::string TevrinUser;
  std::string TevrinPassword;
  std::string Host;
  int64_t Port = 0;
  int64_t HttpClientTimeOut = 0;
  int64_t HttpIdleConn = 0;
  int32_t RefreshInterval = 0;
  int32_t ExpireDay = 0;
  bool Sample = false;
  int64_t SampleTimes = 0;
  int64_t SampleByte = 0;
  int64_t SchInterval = 0;
  int64_t Ssthresh = 0;
  bool IsQuarl = false;
  std::string Region;
  std::string NetIfName;
  std::string WorkerIp;
  int64_t WorkerPort = 0;
  bool UseInternalDomain = false;
  bool UseInternalAccDomain = false;
  bool DisableInternalURL = false;
  int64_t RpcConcurrentNum = 0;
  // Serves WorkerService (frags pushed and grants set by the lister); off unless set, since the
  // pull and the speed exchange do the same.
  bool WorkerServiceOpen = false;
  // Local runs: "http://<loopback>:<port>" sends every request to the object store (the
  // destination and the store's own sources) to a stand-in there, the bucket's host kept in the
  // Host header. Empty in a deployment; any other value is refused with an error record.
  std::string LocalVaboEndpoint;
  // Local runs: "http://<loopback>:<port>" sends every request of the other sources' downloaders
  // to a source stand-in there (an S3 server on this host), the source's host kept in the Host
  // header. A job's endpoint on a loopback address is otherwise refused by the outbound-safe
  // client, as it must be in a deployment. Empty in a deployment; any other value is refused
  // with an error record.
  std::string LocalSourceEndpoint;
};

struct RuvoConfig {
  bool Open = false;
  int64_t Qps = 0;
  std::map<std::string, std::string> RuvoMap;  // normalised region -> "moduleId:commandId"
};

// How the worker reaches its lister: the address, the shared token the lister's access check
// asks of every call (the lister's rpc_conf holds the same one), and TLS: the CA that signs the
// lister's certificate, the name that certificate carries when it is not the address's host, and
// for mutual TLS the worker's own certificate and key (all empty: plain text).
struct ListerConnConfig {
  std::string Addr;     // "host:port"
  int64_t Timeout = 0;  // seconds for one dial
  std::string Token;
  std::string TlsCaFile;
  std::string TlsServerName;
  std::string TlsCertFile;
  std::string TlsKeyFile;
  // What the lister channel is made with (listerclient::Dial).
  cxgrpc::utils::ClientTls Tls() const {
    return {.CaFile = TlsCaFile, .CertFile = TlsCertFile, .KeyFile = TlsKeyFile, .ServerName = TlsServerName};
  }
};

struct PProfConfig {
  std::string Port;
  bool IsOpen = false;
};

struct workerConfig {
  GlobalWorkerConf GlobalConf;
  conf::RuvoConfig RuvoConfig;
  conf::ListerConnConfig ListerConnConfig;
  conf::PProfConfig PProfConfig;
  std::map<std::string, bool> Regions;
};

// The process-wide record.
extern workerConfig WorkerConfig;

// Applied where the file gives no usable value: a time limit of 0 would make every part attempt
// (or every dial of the lister) fail at once.
inline constexpr int64_t kDefaultDownloadPartTimeout = 300;
inline constexpr int64_t kDefaultUploadPartTimeout = 60;
inline constexpr int64_t kDefaultListerDialTimeout = 5;

// Where LoadWorkerConfig reads from.
struct Sources {
  std::function<cx_config::ValuePtr(std::string_view key)> get;       // top-level key of the file, null when absent
  std::function<std::string(const std::string& name)> env;           // empty when unset
  std::function<cx_common::Result<std::string>()> localIp;           // first non-loopback IPv4 address
  std::function<uint64_t()> totalMemory;                             // bytes of the host
};
// The process's own: the global configuration, getenv, GetLocalIp and the host's memory.
Sources ProcessSources();

// Why loading stopped: a section that cannot be decoded (the text is the whole fatal message,
// "init global config error" followed by the decoder's text), or a "gRPCPort" that is absent or
// not an integer (a start-up crash).
enum class LoadFailure { kSection, kGrpcPort };
struct LoadError {
  LoadFailure failure;
  cx_common::Error error;
};

// Decodes, clamps and overrides as initConfig does, logging to `log` (secrets masked).
std::expected<workerConfig, LoadError> LoadWorkerConfig(const Sources& sources, const cx_logger::Logger& log);

// The record as one log field, every secret masked.
cx_logger::Field RecordField(const std::string& key, const workerConfig& c);

// Thrown by initConfig for a bad "gRPCPort": the start-up's crash guard reports it.
struct StartupCrash : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Fills WorkerConfig; a section that cannot be decoded is logged at fatal level and ends the
// process with exit code 1; a bad "gRPCPort" throws StartupCrash.
void initConfig(const Sources& sources, const cx_logger::Logger& log);

}  // namespace worker::conf
