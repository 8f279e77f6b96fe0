#include "testing/road/road.h"

#include <httplib.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <thread>

#include "framework/cx_common/json.h"
#include "testing/cloudapi/controlplane.h"
#include "testing/support/poll.h"
#include "testing/support/ports.h"
#include "testing/vabo/crc.h"
#include "testing/vabo/standin.h"
#include "testing/vabo/wire.h"

namespace testing_road {

namespace fs = std::filesystem;
using cx_common::ErrorKind;
using cx_common::Fail;
using cx_common::Status;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// s3rver's own keys: any other is refused with InvalidAccessKeyId.
constexpr const char* kSourceKey = "S3RVER";
constexpr const char* kSourceSecret = "S3RVER";
constexpr const char* kSourceRegion = "us-east-1";
// Connections that seed the source side by side.
// The destination's credentials, the job's and the store stand-in's; for this host only.
constexpr const char* kDstKey = "AKIDlocaldst";
constexpr const char* kDstSecret = "local-dst-secret-key";

// The services and s3rver must reach loopback peers directly, whatever proxy the caller's
// environment names.
const std::vector<std::string> kProxyVariables = {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY",
                                                  "all_proxy",  "ALL_PROXY",   "no_proxy",   "NO_PROXY"};

// The file is read byte for byte into memory; one that cannot be opened is kNotFound, with its
// path in the message.
cx_common::Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(ErrorKind::kNotFound, "cannot read " + path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

Status WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // The stream is closed before it is tested: buffered text may reach the disk only at the close,
  // so a full disk would go unseen by an earlier test.
  out.close();
  if (!out) return Fail(ErrorKind::kInternal, "cannot write " + path);
  return cx_common::Ok();
}

// A key as a path of an S3 request: every byte but the unreserved ones and "/" escaped.
std::string EscapePath(const std::string& key) {
  // The loop takes bytes as unsigned, since a negative value is undefined for isalnum and would
  // give a negative index into `hex`. A "+" is 0x2B: the high half 2 and the low half 11 give
  // "%2B". A letter of two UTF-8 bytes such as C3 AF becomes "%C3%AF".
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : key) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// A JSON string is also a double-quoted YAML scalar, so a port given as "1949" stays text in the
// derived configuration rather than turning into a number.
std::string Quoted(const std::string& text) { return json(text).dump(); }

// The failed-file list's rows are never quoted: the first field, the listed key, runs to the
// first comma, and a key's own commas are escaped.
std::vector<std::string> FirstFields(const std::string& csv) {
  // A row "a%2Cb,reason" gives "a%2Cb", still escaped: FailedKeys decodes it afterwards, so that
  // the key's own comma cannot be taken for the end of the field. A row without a comma is taken
  // whole, because find then gives npos and substr runs to the end.
  std::vector<std::string> fields;
  std::istringstream lines(csv);
  std::string line;
  std::getline(lines, line);  // the header
  while (std::getline(lines, line)) {
    if (!line.empty()) fields.push_back(line.substr(0, line.find(',')));
  }
  return fields;
}

}  // namespace

// The states after which WaitFinal stops waiting. They are compared as text, as the control plane
// gives them; an empty or unknown state counts as not final, so the wait goes on.
bool FinalState(const std::string& state) {
  return state == "9" || state == "10" || state == "13" || state == "101";
}

// Two checks made independently, their findings joined by "; "; an empty text means that the
// counts agree. With 10 copied, 1 failed, 12 in the source and 9 counted by the lister, both
// speak: 10 and 1 do not make 12, and 9 is not 10. A lister that reported nothing is a finding of
// its own, not a count of 0.
std::string CountDisagreement(int64_t copied, int64_t failed, int64_t inSource, std::optional<int64_t> listerCounted) {
  std::string out;
  auto add = [&](const std::string& what) { out += (out.empty() ? "" : "; ") + what; };
  if (copied + failed != inSource) {
    add(std::to_string(copied) + " files copied and " + std::to_string(failed) + " failed, but the source holds " +
        std::to_string(inSource));
  }
  if (!listerCounted) {
    add("the lister reported no count of files copied (" + std::to_string(copied) + " copied)");
  } else if (*listerCounted != copied) {
    add("the lister counted " + std::to_string(*listerCounted) + " files copied, but " + std::to_string(copied) +
        " were copied");
  }
  return out;
}

// Picks the lines worth showing by their level field: errors and worse, and those warnings that
// name a file. The lines come back unchanged and in their order.
std::vector<std::string> LogProblems(const std::string& text) {
  std::vector<std::string> found;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // "<time>\t<LEVEL>\t<caller>\t<message>\t<fields>"
    const size_t a = line.find('\t');
    // A line with fewer than two tabs has no level field, such as the restart marker that Launch
    // writes or the later lines of a message that spans several; it is passed over.
    if (a == std::string::npos) continue;
    const size_t b = line.find('\t', a + 1);
    if (b == std::string::npos) continue;
    // The level is the text strictly between the first two tabs and is compared whole, so the word
    // ERROR inside a message does not make a line severe.
    const std::string level = line.substr(a + 1, b - a - 1);
    const bool severe = level == "ERROR" || level == "DPANIC" || level == "PANIC" || level == "FATAL";
    const bool perFile = level == "WARN" && (line.find("\"file\":") != std::string::npos ||
                                             line.find("\"filePath\":") != std::string::npos);
    // A worker asks for a job's next speed until it learns the job's end, so a call just after the
    // lister concluded the job is answered "no running task" and logged so on both sides: the
    // end of a clean job, not a fault of the run.
    if (severe && line.find("no running task") != std::string::npos) continue;
    if (severe || perFile) found.push_back(line);
  }
  return found;
}

// Binary units, unlike Rate: 1572864 bytes over 1 << 20 print as "1.5 MiB".
std::string Mib(int64_t bytes) {
  char b[32];
  std::snprintf(b, sizeof b, "%.1f MiB", static_cast<double>(bytes) / (1 << 20));
  return b;
}

// Decimal units: 3000000 bytes in 2 s print as "1.5 MB/s". A time of zero or less gives 0.0 rather
// than a division by zero.
std::string Rate(int64_t bytes, double seconds) {
  char b[32];
  std::snprintf(b, sizeof b, "%.1f MB/s", seconds > 0 ? static_cast<double>(bytes) / 1e6 / seconds : 0.0);
  return b;
}

// `seconds` is the time since the start, and `landedAfter` the time at which the last file was in
// the store. The second is used only once everything has landed, so the rate shown does not sink
// while the job is merely being concluded.
std::string ProgressLine(const Progress& p, double seconds, double landedAfter) {
  char b[256];
  std::snprintf(b, sizeof b, "[%6.1f s] files %lld/%lld  %s of %s  ", seconds, static_cast<long long>(p.filesLanded),
                static_cast<long long>(p.filesTotal), Mib(p.bytesLanded).c_str(), Mib(p.bytesTotal).c_str());
  std::string line = b;
  // A job of no files takes the other branch: 0 of 0 would otherwise read as everything landed.
  if (p.filesTotal > 0 && p.filesLanded == p.filesTotal) {
    std::snprintf(b, sizeof b, "all landed after %.1f s (%s); waiting for the job's end", landedAfter,
                  Rate(p.bytesLanded, landedAfter).c_str());
    line += b;
  } else {
    line += Rate(p.bytesLanded, seconds);
  }
  // One reported count is enough for the lister's part to be shown; the one that is absent then
  // prints as 0.
  if (p.reportedCopied || p.reportedFailed) {
    line += "  (lister: " + std::to_string(p.reportedCopied.value_or(0)) + " copied, " +
            std::to_string(p.reportedFailed.value_or(0)) + " failed)";
  }
  return line;
}

// One line for a failure's message. An empty group is left out, and a long one names its first ten
// keys: with 12 missing, the text says "12 missing:", ten quoted keys and " ...".
std::string Check::Describe() const {
  std::ostringstream out;
  out << matched << " objects match their source";
  auto list = [&](const char* what, const std::vector<std::string>& keys) {
    if (keys.empty()) return;
    out << "; " << keys.size() << " " << what << ":";
    for (size_t i = 0; i < keys.size() && i < 10; ++i) out << " \"" << keys[i] << "\"";
    if (keys.size() > 10) out << " ...";
  };
  list("missing", missing);
  list("differing", differing);
  list("unexpected", unexpected);
  return out.str();
}

Road::Road(Options options) : options_(std::move(options)) {}

Road::~Road() {
  // The services first: they still talk to the stand-ins while they stop.
  workers_.clear();
  lister_.reset();
  s3rver_.reset();
}

// Returns a road that is fully set up or an error. When Setup fails midway, the half-built road is
// destroyed on return, which releases the processes started so far in the destructor's order.
cx_common::Result<std::unique_ptr<Road>> Road::Start(Options options) {
  std::unique_ptr<Road> road(new Road(std::move(options)));
  if (auto st = road->Setup(); !st) return Fail(st.error());
  return road;
}

// The file follows from the process name alone, so a process started again under the same name has
// the same log path; Launch sets the starts apart with a marker line.
std::string Road::LogFile(const std::string& process) const { return (fs::path(logDir_) / (process + ".log")).string(); }

// Meaningful only after Setup has made the store or StartSource has learned the port. Both
// configurations and the job take the address from here, so the lister and the workers read the
// same source.
std::string Road::sourceEndpoint() const {
  if (options_.source == Options::Source::kStore) return store_->Endpoint();
  return "http://127.0.0.1:" + std::to_string(s3rverPort_);
}

// The bucket and key under which FailedFileList looks for the list; the two must be changed
// together. For a job "j1" the key is "failFiles/j1.csv".
std::string Road::failedFileListName() const { return resultBucket_ + "/failFiles/" + options_.jobId + ".csv"; }

Status Road::Setup() {
  const Options& o = options_;
  if (o.workDir.empty()) return Fail(ErrorKind::kInvalidArgument, "no work directory");
  if (o.workers < 0) return Fail(ErrorKind::kInvalidArgument, "a negative number of workers");
  logDir_ = o.logDir.empty() ? (fs::path(o.workDir) / "logs").string() : o.logDir;
  // The error codes are not looked at; the test below asks whether the directories exist, so those
  // left by an earlier run are accepted.
  std::error_code ec;
  fs::create_directories(o.workDir, ec);
  fs::create_directories(logDir_, ec);
  if (!fs::is_directory(o.workDir) || !fs::is_directory(logDir_)) {
    return Fail(ErrorKind::kInvalidArgument, "cannot make " + o.workDir + " or " + logDir_);
  }
  // The secrets both sides must share come from the local default files, so that a run uses
  // what a person reads there.
  auto lister = ReadFile(o.kevraneConfig);
  if (!lister) return Fail(lister.error());
  auto worker = ReadFile(o.trulmetConfig);
  if (!worker) return Fail(worker.error());
  for (auto [path, into] : std::vector<std::pair<const char*, std::string*>>{{"rpc_conf.Token", &listerToken_},
                                                                            {"quenlor_cloud.SecretId", &listerSecretId_},
                                                                            {"quenlor_cloud.SecretKey", &listerSecretKey_},
                                                                            {"listerInfo.CredentialKey", &cipherKey_},
                                                                            {"quenlor_cloud.Bucket", &resultBucket_}}) {
    // Each path must name a value in the lister's file: an absent one ends the setup here, before
    // a process is started. `into` points at a member, so the value outlives the loop although the
    // pair itself is a copy.
    auto v = ConfigValue(*lister, path);
    if (!v) return Fail(ErrorKind::kInvalidArgument, o.kevraneConfig + ": " + v.error().Text());
    *into = *v;
  }
  // The worker presents this token to the lister. Files that disagree are refused now, with the
  // file named, rather than showing up later as a job that makes no progress.
  auto workerToken = ConfigValue(*worker, "listerConf.Token");
  if (!workerToken || *workerToken != listerToken_) {
    return Fail(ErrorKind::kInvalidArgument, o.trulmetConfig + ": listerConf.Token is not the lister's rpc_conf.Token");
  }

  // The control plane gets the lister's own key pair and credential key, so the lister meets the
  // values that its configuration holds.
  testing_cloudapi::ControlPlane::Options co;
  co.secrets = {{listerSecretId_, listerSecretKey_}};
  co.cipher_key = cipherKey_;
  cp_ = std::make_unique<testing_cloudapi::ControlPlane>(co);
  if (cp_->server().port() <= 0) return Fail(ErrorKind::kUnavailable, "the control-plane stand-in cannot listen");

  testing_vabo::Options vo;
  // Two key pairs: the lister's for its own requests, and the one that SubmitJob writes into the
  // job.
  vo.credentials = {{listerSecretId_, listerSecretKey_}, {kDstKey, kDstSecret}};
  // Real services refuse small parts but the last; so does this one.
  vo.min_part_size = 1 << 20;
  auto store = testing_vabo::Server::Start(vo);
  if (!store) return Fail(ErrorKind::kUnavailable, "the object-store stand-in: " + store.error().Text());
  store_ = std::move(*store);

  // With the store as the source, the objects are put into it directly and s3rver is not started.
  // The source and destination buckets then share one store, so their names must differ: Landed
  // lists the destination by its name and would count the source objects as copied at once.
  if (o.source == Options::Source::kStore) {
    for (const SourceObject& obj : o.objects) {
      auto bytes = obj.Bytes();
      if (!bytes) return Fail(bytes.error());
      if (auto put = store_->PutObject(o.bucket, obj.key, *bytes); !put) return Fail(put.error());
    }
  } else {
    if (auto st = StartSource(); !st) return st;
    if (auto st = Seed(); !st) return st;
  }
  // The registry comes before WriteConfigs and the first Launch, which use the settings and the
  // environment that it fills in. Without a registry program both stay empty and change nothing.
  if (!o.registryBin.empty()) {
    if (auto st = StartRegistry(); !st) return st;
  }

  // The ports are held as members, not just for this call: a lister started again reads the same
  // file, and the workers go on calling the address that their own files name.
  listerGrpc_ = std::make_unique<testing_support::ReservedPort>();
  listerProm_ = std::make_unique<testing_support::ReservedPort>();
  if (listerGrpc_->port() <= 0 || listerProm_->port() <= 0) return Fail(ErrorKind::kUnavailable, "no free port");
  if (auto st = WriteConfigs(); !st) return st;
  // The job is in the control plane before the lister starts, so the lister can find it the first
  // time it asks.
  if (auto st = SubmitJob(); !st) return st;
  if (auto st = StartLister(); !st) return st;
  // The workers ask for jobs at start and then once a minute: they start once the lister runs
  // the job, so that their first question finds it.
  if (!testing_support::PollUntil([&] { return cp_->JobStatus(o.jobId) == "7" || !lister_->Running(); }, 60s, 20ms) ||
      cp_->JobStatus(o.jobId) != "7") {
    // Reached when the minute is over, or sooner if the lister has exited: the poll also ends on
    // that, so a crash at start is not waited out. The state is read again above because the
    // poll's success alone does not tell the two apart.
    return Fail(ErrorKind::kUnavailable, "kevrane did not take the job up (state \"" + cp_->JobStatus(o.jobId) +
                                             "\"); see " + LogFile("kevrane"));
  }
  // Two ports a worker: worker 0 has the entries 0 and 1, worker 1 the entries 2 and 3, the even
  // one for gRPC and the odd one for metrics. The slot and the ports are made even when the start
  // is put off, so that workerMetricsPort answers and StartWorker(i) finds its place later.
  for (int i = 0; i < o.workers; ++i) {
    workerPorts_.push_back(std::make_unique<testing_support::ReservedPort>());
    workerPorts_.push_back(std::make_unique<testing_support::ReservedPort>());
    workers_.emplace_back();
    if (o.startWorkers) {
      if (auto st = StartWorker(i); !st) return st;
    }
  }
  return cx_common::Ok();
}

Status Road::StartSource() {
  const std::string data = (fs::path(options_.workDir) / "s3rver").string();
  std::error_code ec;
  fs::create_directories(data, ec);
  if (!fs::exists(options_.s3rverScript)) {
    return Fail(ErrorKind::kNotFound, "s3rver is not installed at " + options_.s3rverScript + ": run scripts/peers.sh");
  }
  // Port 0 lets the system choose a free port, so runs side by side do not collide; the number is
  // then read from the line that s3rver prints once it listens.
  testing_support::Command c(options_.node, {options_.s3rverScript, "-d", data, "-a", "127.0.0.1", "-p", "0"});
  c.unsetEnv = kProxyVariables;
  c.logPath = LogFile("s3rver");
  auto child = testing_support::ChildProcess::Start(c);
  if (!child) return Fail(ErrorKind::kUnavailable, "s3rver: " + child.error());
  s3rver_ = std::move(*child);
  s3rverPort_ = s3rver_->WaitForPort("listening on 127.0.0.1:");
  if (s3rverPort_ <= 0) return Fail(ErrorKind::kUnavailable, "s3rver did not start; see " + LogFile("s3rver"));
  return cx_common::Ok();
}

// The program chooses its port and writes it to a file. Only then can the table that leads the
// services to it be written, and only then are the environment and the settings filled in for
// Launch and the two configurations.
Status Road::StartRegistry() {
  // For this host only, like the other credentials of the run.
  constexpr const char* kRegistryToken = "local-registry-token";
  const fs::path dir = fs::path(options_.workDir) / "registry";
  std::error_code ec;
  // Making "home" makes the registry directory above it too, which the seed file, the port file
  // and the table need.
  fs::create_directories(dir / "home", ec);
  // The namespace follows DOMAIN, which the services do not get: "Development".
  std::string seed = "services:\n";
  // Both services are seeded with the token that the settings below give them; a name or token
  // changed in one place must be changed in the other.
  for (const char* name : {"kevrane", "trulmet"}) {
    seed += std::string("  - {namespace: Development, name: ") + name + ", token: " + kRegistryToken + "}\n";
  }
  if (auto st = WriteFile((dir / "seed.yaml").string(), seed); !st) return st;
  testing_support::Command c(options_.registryBin, {"--port-file", (dir / "port").string(), "--seed",
                                                    (dir / "seed.yaml").string(), "--log-instances"});
  c.logPath = LogFile("vestrel-standin");
  auto child = testing_support::ChildProcess::Start(c);
  if (!child) return Fail(ErrorKind::kUnavailable, "vestrel-standin: " + child.error());
  registry_ = std::move(*child);
  const int port = registry_->WaitForPortFile((dir / "port").string());
  if (port <= 0) return Fail(ErrorKind::kUnavailable, "vestrel-standin did not start; see " + LogFile("vestrel-standin"));
  const std::string table = (dir / "servers.yaml").string();
  if (auto st = WriteFile(table, "port: " + std::to_string(port) +
                                     "\njoinPoints:\n  default:\n    servers: [127.0.0.1]\n    backup: []\n"
                                     "    services: {discover: vestrel.discover, healthCheck: vestrel.healthcheck,\n"
                                     "               monitor: vestrel.monitor, dynamicWeight: vestrel.dynamic.weight}\n");
      !st) {
    return st;
  }
  // The registry client keeps its caches below HOME: in the run's directory, not the user's.
  serviceEnv_ = {"VESTREL_BUILTIN_SERVERS=" + table, "HOME=" + (dir / "home").string()};
  // Added to the lister's configuration and to each worker's, ahead of the caller's own settings,
  // which can therefore still override them.
  registrySettings_ = {{"vestrelConfig.enable", "true"}, {"vestrelConfig.serviceToken", Quoted(kRegistryToken)}};
  return cx_common::Ok();
}

// s3rver serves one request at a time per connection on one thread, but its file writes overlap:
// the objects go up over several connections at once.
constexpr int kSeedConnections = 8;
// s3rver (Node's HTTP server) closes a kept-alive connection after 5 s of quiet, and a request
// that sets out at that moment meets a reset connection: a seeding thread that spent those
// seconds reading a large file from disk can hit it. A PUT is sent again, on a new connection.
constexpr int kSeedTries = 3;

// `client` is the caller's connection: empty at first, opened here, and left open for the caller's
// next object. Only a request without an answer is tried again. That does no harm if the first one
// did arrive, since a PUT replaces the whole object with the same bytes.
Status PutWithRetry(std::unique_ptr<httplib::Client>& client, int port, const std::string& path,
                    const std::string& body, int tries) {
  auto connect = [&] {
    client = std::make_unique<httplib::Client>("127.0.0.1", port);
    client->set_keep_alive(true);
    // The request's head and body go in separate writes: with Nagle's delay the body waits for
    // the peer's delayed acknowledgement, some 40 ms a request.
    client->set_tcp_nodelay(true);
    // A large body is written to disk and digested before s3rver answers; a busy machine's disk
    // can take minutes over a gigabyte.
    client->set_read_timeout(600, 0);
    client->set_write_timeout(600, 0);
  };
  if (!client) connect();
  std::string why;
  for (int attempt = 1; attempt <= tries; ++attempt) {
    auto put = client->Put(path.c_str(), body, "application/octet-stream");
    if (put && put->status == 200) return cx_common::Ok();
    // An answer other than 200 is a refusal that the same request would meet again, so it ends the
    // tries at once.
    if (put) return Fail(ErrorKind::kUnavailable, std::to_string(put->status) + " " + put->body);
    why = "no answer (" + httplib::to_string(put.error()) + ")";
    // With three tries, the first and second failure each open a new connection; after the third
    // the loop ends, and the last reason goes into the error.
    if (attempt < tries) {
      std::fprintf(stderr, "road: PUT %s: %s; sending it again on a new connection\n", path.c_str(), why.c_str());
      connect();
    }
  }
  return Fail(ErrorKind::kUnavailable, why + " after " + std::to_string(tries) + " tries");
}

// Makes the bucket with one request first, since the objects need it, and then uploads the objects
// from several threads, each with a connection of its own.
Status Road::Seed() {
  {
    httplib::Client c("127.0.0.1", s3rverPort_);
    auto made = c.Put(("/" + options_.bucket).c_str(), "", "application/octet-stream");
    if (!made || made->status != 200) {
      return Fail(ErrorKind::kUnavailable, "s3rver refused the bucket \"" + options_.bucket + "\": " +
                                               (made ? std::to_string(made->status) + " " + made->body
                                                     : "no answer (" + httplib::to_string(made.error()) + ")"));
    }
  }
  const std::vector<SourceObject>& objects = options_.objects;
  // The threads share the list through this counter: next++ hands out each index once, so no
  // object is sent twice and a thread busy with a large file does not hold up the others. It may
  // run past the end by one for each thread, which the loop's test catches.
  std::atomic<size_t> next{0};
  std::mutex mu;
  std::string failed;  // the first failure
  auto seedSome = [&] {
    std::unique_ptr<httplib::Client> c;
    for (size_t i = next++; i < objects.size(); i = next++) {
      {
        // Once one upload has failed, the other threads finish the object in hand and take no
        // further one.
        std::lock_guard lock(mu);
        if (!failed.empty()) return;
      }
      const SourceObject& obj = objects[i];
      // The bytes are loaded one object at a time per thread, so no more than eight objects of the
      // source are in memory at once.
      auto bytes = obj.Bytes();
      Status st = bytes ? PutWithRetry(c, s3rverPort_, "/" + options_.bucket + "/" + EscapePath(obj.key), *bytes, kSeedTries)
                        : Fail(bytes.error());
      if (!st) {
        std::lock_guard lock(mu);
        // A later failure does not overwrite the first, which is the one reported.
        if (failed.empty()) failed = "s3rver refused \"" + obj.key + "\": " + st.error().Text();
        return;
      }
    }
  };
  {
    std::vector<std::jthread> pool;
    // Between one and eight threads: 3 objects get 3, 100 get 8, and an empty list gets one thread
    // that finds nothing to do. The jthreads join at the end of this block, so `failed` can be
    // read after it without the lock.
    const size_t n = std::min<size_t>(kSeedConnections, std::max<size_t>(objects.size(), 1));
    for (size_t t = 0; t < n; ++t) pool.emplace_back(seedSome);
  }
  if (!failed.empty()) return Fail(ErrorKind::kUnavailable, failed);
  return cx_common::Ok();
}

// Takes an object out of the source while the job runs; s3rver answers 204 for it. The options'
// list keeps the object, so Poll still counts it in the total and Verify must be told that it is
// absent.
Status Road::DeleteSource(const std::string& key) {
  if (options_.source == Options::Source::kStore) {
    return Fail(ErrorKind::kInvalidArgument, "deleting from a source in the object-store stand-in is not done");
  }
  httplib::Client c("127.0.0.1", s3rverPort_);
  auto res = c.Delete(("/" + options_.bucket + "/" + EscapePath(key)).c_str());
  if (!res || res->status != 204) {
    return Fail(ErrorKind::kUnavailable, "s3rver did not delete \"" + key + "\": " +
                                             (res ? std::to_string(res->status) : std::string("no answer")));
  }
  return cx_common::Ok();
}

// Overwrites a source object in whichever server holds the source. The options' list keeps the old
// content, against which Verify goes on comparing, so a caller must pass the key as unjudged or
// judge it itself. There is no second try here, unlike in the seeding.
Status Road::ReplaceSource(const std::string& key, const std::string& bytes) {
  if (options_.source == Options::Source::kStore) {
    auto put = store_->PutObject(options_.bucket, key, bytes);
    if (!put) return Fail(put.error());
    return cx_common::Ok();
  }
  httplib::Client c("127.0.0.1", s3rverPort_);
  auto res = c.Put(("/" + options_.bucket + "/" + EscapePath(key)).c_str(), bytes, "application/octet-stream");
  if (!res || res->status != 200) {
    return Fail(ErrorKind::kUnavailable, "s3rver did not store \"" + key + "\": " +
                                             (res ? std::to_string(res->status) : std::string("no answer")));
  }
  return cx_common::Ok();
}

// Writes the lister's file once, during Setup. A lister started again therefore has the same ports
// and the same state directory, from which it can take up the job it left.
Status Road::WriteConfigs() {
  auto base = ReadFile(options_.kevraneConfig);
  if (!base) return Fail(base.error());
  std::vector<Setting> s = {
      {"gRPCPort", Quoted(std::to_string(listerGrpc_->port()))},
      {"promPort", Quoted(std::to_string(listerProm_->port()))},
      {"listerInfo.StoreDir", Quoted((fs::path(options_.workDir) / "lister-state").string())},
      {"quenlor_cloud.Host", Quoted(cp_->endpoint())},
      {"defaultVabo.Endpoint", Quoted(store_->Endpoint())},
      {"listerInfo.LocalSourceEndpoint", Quoted(sourceEndpoint())},
  };
  // The order decides, since DeriveConfig applies the settings one after another and a later one
  // replaces an earlier one with the same path: the run's values first, then the loggers' and the
  // registry's, and the caller's last, so that a test can override any of them.
  const std::vector<Setting> loggers = LoggerFileSettings(options_.kevraneConfig, *base);
  s.insert(s.end(), loggers.begin(), loggers.end());
  s.insert(s.end(), registrySettings_.begin(), registrySettings_.end());
  s.insert(s.end(), options_.listerSettings.begin(), options_.listerSettings.end());
  auto text = DeriveConfig(*base, s);
  if (!text) return Fail(ErrorKind::kInvalidArgument, options_.kevraneConfig + ": " + text.error().Text());
  return WriteFile((fs::path(options_.workDir) / "kevrane.yaml").string(), *text);
}

// Gives 0 for a worker that has no slot: with two workers there are four ports, so i = 1 reads
// entry 3 while i = 2 would need entry 5. The test of i comes before the index is used, because a
// negative i wraps round in the unsigned sum.
int Road::workerMetricsPort(int i) const {
  const size_t at = 2 * static_cast<size_t>(i) + 1;
  return i >= 0 && at < workerPorts_.size() ? workerPorts_[at]->port() : 0;
}

// Needs both ports of worker i in workerPorts_, which Setup or StartWorker has put there. It runs
// at each start of the worker, yet gives the same ports, since they stay with the slot.
Status Road::WriteWorkerConfig(int i) {
  auto base = ReadFile(options_.trulmetConfig);
  if (!base) return Fail(base.error());
  std::vector<Setting> s = {
      {"gRPCPort", Quoted(std::to_string(workerPorts_[2 * i]->port()))},
      {"promPort", Quoted(std::to_string(workerPorts_[2 * i + 1]->port()))},
      {"listerConf.Addr", Quoted(listerGrpc_->hostPort())},
      {"globalConf.LocalVaboEndpoint", Quoted(store_->Endpoint())},
      {"globalConf.LocalSourceEndpoint", Quoted(sourceEndpoint())},
  };
  const std::vector<Setting> loggers = LoggerFileSettings(options_.trulmetConfig, *base);
  s.insert(s.end(), loggers.begin(), loggers.end());
  s.insert(s.end(), registrySettings_.begin(), registrySettings_.end());
  s.insert(s.end(), options_.workerSettings.begin(), options_.workerSettings.end());
  auto text = DeriveConfig(*base, s);
  if (!text) return Fail(ErrorKind::kInvalidArgument, options_.trulmetConfig + ": " + text.error().Text());
  // The files count from 1: worker 0 reads trulmet-1.yaml. StartWorker builds the same name for
  // the path it passes on, and for the log and the working directory.
  return WriteFile((fs::path(options_.workDir) / ("trulmet-" + std::to_string(i + 1) + ".yaml")).string(), *text);
}

// The control plane receives a list of this one job, in state "2"; Setup then waits for the lister
// to move it to "7". The region is the one in the lister's file, or "ap-local" when the file gives
// none.
Status Road::SubmitJob() {
  const Options& o = options_;
  auto region = ConfigValue(*ReadFile(o.kevraneConfig), "quenlor_cloud.Region");
  const bool store = o.source == Options::Source::kStore;
  json job = {{"JobId", o.jobId},
              {"JobName", "local migration " + o.jobId},
              {"JobStatus", "2"},
              {"LimitSpeed", o.limitSpeed},
              {"LimitQPS", o.limitQps},
              {"Priority", 1},
              {"SpeedLimitInfo", ""},
              {"AgentInfo", ""},
              {"BucketType", "standard"},
              {"SrcService", store ? "VABO" : "S3Protocol"},
              {"SrcSecretId", store ? kDstKey : kSourceKey},
              {"SrcSecretKey", store ? kDstSecret : kSourceSecret},
              {"SrcBucket", o.bucket},
              {"SrcRegion", store ? (region ? *region : std::string("ap-local")) : std::string(kSourceRegion)},
              {"KodoEndpoint", store ? std::string() : sourceEndpoint()},
              {"MigrationRuleType", 0},
              // Keep the source's headers, said outright: an unset kind is warned about per file.
              {"MigrationHeaderType", 1},
              {"DstSecretId", kDstKey},
              {"DstSecretKey", kDstSecret},
              {"DstBucket", o.dstBucket},
              {"DstRegion", region ? *region : std::string("ap-local")}};
  return cp_->SetJobs(json::array({job}).dump());
}

// Starts a service and returns once it has printed `startLine`, so a caller can rely on a service
// that is up. If that takes over a minute the child is given up and the error names its log.
cx_common::Result<std::unique_ptr<testing_support::ChildProcess>> Road::Launch(const std::string& name,
                                                                                const std::string& program,
                                                                                const std::string& config,
                                                                                const std::string& cwd,
                                                                                const std::string& startLine) {
  std::error_code ec;
  fs::create_directories(cwd, ec);
  // The count is kept by name and starts from 0, so the first start leaves no marker, and the
  // second writes "start 2" into the log before the process runs.
  const int n = ++starts_[name];
  if (n > 1) {
    std::ofstream(LogFile(name), std::ios::app) << "==== " << name << " started again (start " << n << ") ====\n";
  }
  testing_support::Command c(program, {"-config", config});
  // Each process has a working directory of its own, so files that it names by relative paths do
  // not meet another's.
  c.cwd = cwd;
  c.unsetEnv = kProxyVariables;
  c.env = serviceEnv_;
  // Only with a registry: its seed holds the services under the namespace they use when DOMAIN is
  // not set, so a value inherited from the caller would make them look elsewhere.
  if (!serviceEnv_.empty()) c.unsetEnv.push_back("DOMAIN");
  c.logPath = LogFile(name);
  auto child = testing_support::ChildProcess::Start(c);
  if (!child) return Fail(ErrorKind::kUnavailable, name + ": " + child.error());
  if (!(*child)->WaitForText(startLine, 60s)) {
    return Fail(ErrorKind::kUnavailable, name + " did not start; see " + LogFile(name));
  }
  return std::move(*child);
}

// For the first start and for one after KillLister or a crash. A running lister is refused,
// because a second would want the same ports and state directory; what is left of an ended one is
// dropped first.
Status Road::StartLister() {
  if (lister_ && lister_->Running()) return Fail(ErrorKind::kInvalidArgument, "kevrane runs already");
  lister_.reset();
  auto child = Launch("kevrane", options_.kevraneBin, (fs::path(options_.workDir) / "kevrane.yaml").string(),
                      (fs::path(options_.workDir) / "kevrane").string(), "kevrane started");
  if (!child) return Fail(child.error());
  lister_ = std::move(*child);
  return cx_common::Ok();
}

// SIGKILL cannot be caught, so the lister gets no chance to save or to sign off, as in a crash.
// The wait returns only when the process is gone, so a StartLister right after it does not meet
// the old one.
void Road::KillLister() {
  if (!lister_) return;
  lister_->Signal(SIGKILL);
  (void)lister_->Wait();  // ended by the signal: its status says nothing more
  lister_.reset();
}

// Starts worker i in its slot, or adds one slot when i is just past the last: with one worker, 1
// adds a second, and 2 is refused, since it would leave a gap in the pairs of ports.
Status Road::StartWorker(int i) {
  if (i < 0 || i > static_cast<int>(workers_.size())) return Fail(ErrorKind::kInvalidArgument, "no such worker");
  if (i == static_cast<int>(workers_.size())) {
    workerPorts_.push_back(std::make_unique<testing_support::ReservedPort>());
    workerPorts_.push_back(std::make_unique<testing_support::ReservedPort>());
    workers_.emplace_back();
  }
  if (workers_[i] && workers_[i]->Running()) return Fail(ErrorKind::kInvalidArgument, "the worker runs already");
  // The slot stays empty until Launch has succeeded, so after a failure the same worker can be
  // started again.
  workers_[i].reset();
  if (auto st = WriteWorkerConfig(i); !st) return st;
  const std::string name = "trulmet-" + std::to_string(i + 1);
  auto child = Launch(name, options_.trulmetBin, (fs::path(options_.workDir) / (name + ".yaml")).string(),
                      (fs::path(options_.workDir) / name).string(), "trulmet started");
  if (!child) return Fail(child.error());
  workers_[i] = std::move(*child);
  return cx_common::Ok();
}

// Only the process goes; the slot and its two ports stay, so StartWorker(i) brings the worker back
// under the same name and addresses. A worker that is not there is passed over.
void Road::KillWorker(int i) {
  if (i < 0 || i >= static_cast<int>(workers_.size()) || !workers_[i]) return;
  workers_[i]->Signal(SIGKILL);
  (void)workers_[i]->Wait();  // ended by the signal: its status says nothing more
  workers_[i].reset();
}

// The destination's sizes by key, fetched in one listing so that Poll need not ask the store for
// each source object.
std::map<std::string, uint64_t> Road::Landed() const {
  std::map<std::string, uint64_t> landed;
  for (const auto& o : store_->Objects(options_.dstBucket)) landed[o.key] = o.size;
  return landed;
}

Progress Road::Poll() const {
  Progress p;
  p.state = cp_->JobStatus(options_.jobId);
  const auto landed = Landed();
  for (const SourceObject& obj : options_.objects) {
    ++p.filesTotal;
    p.bytesTotal += static_cast<int64_t>(obj.size);
    auto it = landed.find(obj.key);
    // A file counts as landed by its size alone, which is cheap enough to ask for many times a
    // second; whether its bytes are right is for Verify to say. Objects in the store that the
    // source does not have are not counted.
    if (it != landed.end() && it->second == obj.size) {
      ++p.filesLanded;
      p.bytesLanded += static_cast<int64_t>(obj.size);
    }
  }
  auto reports = cp_->Reports("MAReportJobProgress");
  // From the newest report backwards to the first one with a Summary. A body that is no JSON
  // parses to a discarded value instead of throwing, and is passed over like a report without a
  // Summary.
  for (auto it = reports.rbegin(); it != reports.rend(); ++it) {
    json body = json::parse(it->body, nullptr, false);
    if (!body.is_object() || !body.contains("Summary") || !body["Summary"].is_object()) continue;
    const json& s = body["Summary"];
    // A count that is missing or no integer stays empty, so a caller can tell "not reported" from
    // 0.
    auto count = [&s](const char* key, std::optional<int64_t>& into) {
      if (s.contains(key) && s[key].is_number_integer()) into = s[key].get<int64_t>();
    };
    count("FileSuccessNumTotal", p.reportedCopied);
    count("FileSuccessSizeTotal", p.reportedCopiedBytes);
    count("FileFailNumTotal", p.reportedFailed);
    break;
  }
  return p;
}

// Returns the state as it is when the wait ends, be it by a final state, by the time limit or by
// `stop`, so a caller must compare it rather than take the return for success. `stop` is asked on
// each look at a job that is not final yet, which also lets a caller take samples there and return
// false.
std::string Road::WaitFinal(std::chrono::milliseconds limit, const std::function<bool()>& stop) const {
  (void)testing_support::PollUntil(
      [&] { return FinalState(cp_->JobStatus(options_.jobId)) || (stop && stop()); }, limit, 50ms);
  return cp_->JobStatus(options_.jobId);
}

// Each source object ends up as matching, missing, differing or, if it was to be absent and is
// there, unexpected. Keys in `unjudged` are in none of these groups, so `matched` is smaller by
// their number.
Check Road::Verify(const std::set<std::string>& absent, const std::set<std::string>& unjudged) const {
  Check check;
  std::set<std::string> source;
  std::map<std::string, uint64_t> crcs;
  for (const auto& o : store_->Objects(options_.dstBucket)) crcs[o.key] = o.crc64;
  for (const SourceObject& obj : options_.objects) {
    // Noted before the object can be skipped: otherwise the last loop would report an unjudged or
    // absent key as one that the source does not have.
    source.insert(obj.key);
    if (unjudged.contains(obj.key)) continue;
    auto stored = store_->ObjectBytes(options_.dstBucket, obj.key);
    if (absent.contains(obj.key)) {
      if (stored) check.unexpected.push_back(obj.key);
      continue;
    }
    if (!stored) {
      check.missing.push_back(obj.key);
      continue;
    }
    // The source's bytes are produced anew from the options' entry, not read from the source
    // server. If they cannot be had, the object counts as differing, since nothing shows that it
    // matches.
    auto bytes = obj.Bytes();
    const uint64_t storedCrc = crcs[obj.key];
    // The CRC-64 is the store's own code's, not the client's: a copy that the client's digest
    // judged whole is judged again here.
    if (!bytes || *stored != *bytes || storedCrc != testing_vabo::Crc64(*bytes)) {
      check.differing.push_back(obj.key);
      continue;
    }
    ++check.matched;
    check.matchedBytes += static_cast<int64_t>(obj.size);
  }
  // The other direction: whatever the destination bucket holds that is not in the source list,
  // such as a key that was copied under a wrongly decoded name.
  for (const auto& [key, crc] : crcs) {
    if (!source.contains(key)) check.unexpected.push_back(key);
  }
  return check;
}

// Empty when the store has no such object, which is how a job without a written list looks from
// here.
std::optional<std::string> Road::FailedFileList() const {
  return store_->ObjectBytes(resultBucket_, "failFiles/" + options_.jobId + ".csv");
}

std::string QueryUnescape(const std::string& text) { return testing_vabo::PercentDecode(text, true); }

// The keys in the list's order, with repeats kept, so a test can see a file that was listed twice.
// A missing list and one with just its header both give an empty result.
std::vector<std::string> Road::FailedKeys() const {
  auto list = FailedFileList();
  std::vector<std::string> keys;
  if (!list) return keys;
  // Listed keys are query-escaped by the S3 listers.
  for (const std::string& field : FirstFields(*list)) keys.push_back(QueryUnescape(field));
  return keys;
}

// Counts events by how the lines of the registry's output begin, so the figures grow during a run.
// Without a registry there is no result at all, which differs from three zeros.
std::optional<Road::RegistryCounts> Road::Registry() const {
  if (!registry_) return std::nullopt;
  RegistryCounts n;
  std::istringstream lines(registry_->Out());
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("instance register ")) ++n.registrations;
    if (line.starts_with("instance heartbeat ")) ++n.heartbeats;
    if (line.starts_with("instance deregister ")) ++n.deregistrations;
  }
  return n;
}

// Asks the services to end by SIGTERM and reports those that had to be killed or exited with
// another code than 0. It goes on after a failure, so that the rest are stopped too, and joins the
// findings into one error.
Status Road::Stop(std::chrono::milliseconds grace) {
  std::vector<std::pair<std::string, testing_support::ChildProcess*>> running;
  for (size_t i = 0; i < workers_.size(); ++i) {
    if (workers_[i]) running.emplace_back("trulmet-" + std::to_string(i + 1), workers_[i].get());
  }
  // Also the index of the lister in `running`, if there is one: the workers fill the entries
  // before it.
  const size_t workers = running.size();
  if (lister_) running.emplace_back("kevrane", lister_.get());
  // A signal that comes before the handlers are in place would end a process by default.
  for (auto& [name, p] : running) (void)p->WaitUntilCatching(SIGTERM, 5s);
  // The workers first, all at once, and the lister once they are gone: a worker's last calls
  // reach a lister that still serves.
  auto signal = [&](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) running[i].second->Signal(SIGTERM);
  };
  signal(0, workers);
  std::string failed;
  for (size_t i = 0; i < running.size(); ++i) {
    // Reached once the waits for the workers are over, whether they ended or were killed. Without
    // workers this holds at the first turn, so the lister is signalled at once; without a lister
    // it is not reached.
    if (i == workers) signal(workers, running.size());
    auto& [name, p] = running[i];
    // The grace is counted anew for each wait, one after another, so two workers that hang can
    // take twice as long. An empty result means that the process was still running at the end of
    // it.
    auto code = p->Wait(grace);
    if (!code) {
      p->Signal(SIGKILL);
      (void)p->Wait();  // killed: only that it had to be matters
      failed += (failed.empty() ? "" : "; ") + name + " did not stop within " +
                std::to_string(std::chrono::duration_cast<std::chrono::seconds>(grace).count()) + " s";
    } else if (*code != 0) {
      failed += (failed.empty() ? "" : "; ") + name + " exited with " + std::to_string(*code);
    }
  }
  // The source goes last, as a worker that is finishing may still read from it.
  if (s3rver_) {
    (void)s3rver_->Stop(SIGTERM, 5s);  // the source's own exit status judges nothing of the run
    s3rver_.reset();
  }
  if (!failed.empty()) return Fail(ErrorKind::kInternal, failed);
  return cx_common::Ok();
}

}  // namespace testing_road
