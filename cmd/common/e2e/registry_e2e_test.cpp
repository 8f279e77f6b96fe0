// Both programs as processes with registration on, against the registry stand-in's program: the
// built-in server table replaced by a file that names it, as the local run does. The stand-in
// tells every registration, heartbeat and deregistration it accepted, with its time, on its
// standard output; that record judges the programs.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <httplib.h>

#include <atomic>
#include <memory>

#include "api/migrate_rpc_lister.pb.h"
#include "testing/cloudapi/controlplane.h"
#include "testing/listerstub/listerstub.h"
#include "testing/support/child_process.h"
#include "testing/support/poll.h"
#include "testing/support/held_port.h"
#include "testing/support/ports.h"
#include "testing/support/temp_dir.h"
#include "testing/vabo/standin.h"
#include "testing/support/build_paths_testing.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kToken = "registry-e2e-s3cret";
constexpr const char* kSecretId = "AKIDregistryE2E";
constexpr const char* kSecretKey = "registry-e2e-signing-key";
constexpr const char* kCipherKey = "e2e7key";
constexpr const char* kInnerNamespace = "Production";
constexpr const char* kInnerService = "vabo.inner";
constexpr const char* kInnerBucket = "inner-1250000000";
constexpr const char* kRouteNamespace = "Production";
constexpr const char* kRoute = "64:65536";
constexpr const char* kDstBucket = "dst-1250000000";
constexpr const char* kDstRegion = "ap-e2e";

using testing_support::HeldPort;

// One line of the stand-in's instance record.
struct Event {
  std::string kind;  // register, heartbeat, deregister
  std::string service;
  std::string address;
  int ttl = 0;
  long long at = 0;  // unix ms
};

std::vector<Event> Events(const std::string& out, const std::string& service) {
  std::vector<Event> events;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    char kind[32], svc[256], addr[128];
    int ttl = 0;
    long long at = 0;
    if (std::sscanf(line.c_str(), "instance %31s %255s %127s ttl=%d at=%lld", kind, svc, addr, &ttl, &at) != 5) continue;
    if (svc != "Development/" + service) continue;
    events.push_back({kind, svc, addr, ttl, at});
  }
  return events;
}

size_t Count(const std::vector<Event>& events, const std::string& kind) {
  return static_cast<size_t>(std::count_if(events.begin(), events.end(), [&](const Event& e) { return e.kind == kind; }));
}

// The instance calls the stand-in received for `service`, accepted or not, in the order they
// arrived ("Heartbeat", "DeregisterInstance", ...), from its record file.
std::vector<std::string> ReceivedCalls(const std::string& recordPath, const std::string& service) {
  std::vector<std::string> calls;
  std::ifstream in(recordPath);
  for (std::string line; std::getline(in, line);) {
    for (const char* m : {"RegisterInstance", "Heartbeat", "DeregisterInstance"}) {
      if (line.find(std::string("\"method\":\"/v1.VestrelGRPC/") + m + "\"") == std::string::npos) continue;
      if (line.find("\"" + service + "\"") == std::string::npos) continue;
      calls.push_back(m);
    }
  }
  return calls;
}

class RegistryProcesses : public ::testing::Test {
 protected:
  void SetUp() override {
    // The internal storage, found through the registry only.
    auto store = testing_vabo::Server::Start(testing_vabo::Options{});
    ASSERT_TRUE(store) << store.error().Message();
    store_ = std::move(*store);
    std::ofstream(dir_.Path("seed.yaml")) << "services:\n"
                                             "  - {namespace: Development, name: trulmet, token: "
                                          << kToken << "}\n  - {namespace: Development, name: kevrane, token: " << kToken
                                          << "}\n  - {namespace: " << kInnerNamespace << ", name: " << kInnerService
                                          << ", instances: [{host: 127.0.0.1, port: " << store_->Port() << "}]}\n"
                                          // The route service of the destination region, as route
                                          // addressing asks it: the same storage.
                                          << "  - {namespace: " << kRouteNamespace << ", name: \"" << kRoute
                                          << "\", instances: [{host: 127.0.0.1, port: " << store_->Port() << "}]}\n";
    auto child = testing_support::ChildProcess::Start(testing_support::Command(
        VESTREL_STANDIN_BIN,
        {"--port-file", dir_.Path("port"), "--seed", dir_.Path("seed.yaml"), "--log-instances", "--record",
         dir_.Path("calls.jsonl"),
         // The client's period is judged below from the accepted beats' times; an early beat
         // refused by the registry would drop out of them and hide.
         "--beat-interval-ms", "100"}));
    ASSERT_TRUE(child) << child.error();
    standin_ = std::move(*child);
    const int port = standin_->WaitForPortFile(dir_.Path("port"));
    ASSERT_GT(port, 0) << standin_->Output();
    std::ofstream(dir_.Path("servers.yaml"))
        << "port: " << port
        << "\njoinPoints:\n  default:\n    servers: [127.0.0.1]\n    backup: []\n"
           "    services: {discover: vestrel.discover, healthCheck: vestrel.healthcheck,\n"
           "               monitor: vestrel.monitor, dynamicWeight: vestrel.dynamic.weight}\n";
  }

  // The framework settings every program takes, registration on, and `extra`.
  std::string Config(const std::string& name, int grpc, const std::string& extra) {
    const std::string path = dir_.Path(name + ".yaml");
    std::ofstream out(path);
    out << "\"*\":\n  \"*\":\n    \"*\":\n      \"*\":\n"
        << "        applicationName: " << name << "\n"
        << "        gRPCPort: \"" << grpc << "\"\n"
        << "        promPort: \"" << HeldPort() << "\"\n"
        << "        consulEnabled: false\n        swaggerEnabled: false\n        nimbrelAPIEnabled: false\n"
        << "        restfulAPIEnabled: false\n        tracerConfig:\n          enable: false\n"
        << "        vestrelConfig:\n          enable: true\n          serviceToken: \"" << kToken << "\"\n"
        << extra;
    return path;
  }

  // Runs `bin` with `config` until it has beaten a few times, stops it with SIGTERM and judges
  // the stand-in's record of it.
  void RegisteredBeatingAndGone(const std::string& name, const std::string& bin, const std::string& config, int grpc) {
    fs::create_directories(dir_.Path("run-" + name));
    testing_support::Command c(bin, {"-config", config},
                               {"VESTREL_BUILTIN_SERVERS=" + dir_.Path("servers.yaml"), "HOME=" + dir_.Path("home")},
                               {"DOMAIN"}, dir_.Path("run-" + name));
    auto started = testing_support::ChildProcess::Start(c);
    ASSERT_TRUE(started) << started.error();
    auto& p = *started;
    ASSERT_TRUE(p->WaitForText(name + " started")) << p->Output();
    ASSERT_TRUE(testing_support::PollUntil([&] { return Count(Events(standin_->Out(), name), "heartbeat") >= 4; }, 30s))
        << standin_->Output() << p->Output();
    ASSERT_TRUE(p->WaitUntilCatching(SIGTERM));
    p->Signal(SIGTERM);
    auto code = p->Wait(30s);
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 0) << p->Output();

    const std::vector<Event> events = Events(standin_->Out(), name);
    ASSERT_GE(events.size(), 6u) << standin_->Out();
    // One registration of the gRPC port with a heartbeat check of 2 s, first.
    EXPECT_EQ(Count(events, "register"), 1u) << standin_->Out();
    EXPECT_EQ(events.front().kind, "register");
    EXPECT_EQ(events.front().ttl, 2);
    EXPECT_TRUE(events.front().address.ends_with(":" + std::to_string(grpc))) << events.front().address;
    // One deregistration, last: no beat reached the registry after it.
    EXPECT_EQ(Count(events, "deregister"), 1u) << standin_->Out();
    EXPECT_EQ(events.back().kind, "deregister") << standin_->Out();
    // Beats every 1.5 s on a grid that starts once the registration is answered: beat k is sent
    // no earlier than k periods after the registration (a slow beat moves the grid later, never
    // earlier). A ticker's late beat is followed by a short gap, so single gaps are not judged
    // against the period; the mean is, and a gap of twice the period is a lost beat. 5 ms: the
    // stand-in's stamps are whole milliseconds.
    long long prev = events.front().at, largest = 0, smallest = 1LL << 40;
    size_t beats = 0;
    for (const Event& e : events) {
      if (e.kind != "heartbeat") continue;
      ++beats;
      EXPECT_GE(e.at - events.front().at, static_cast<long long>(beats) * 1500 - 5)
          << "beat " << beats << " came before its time\n" << standin_->Out();
      largest = std::max(largest, e.at - prev);
      smallest = std::min(smallest, e.at - prev);
      prev = e.at;
    }
    const long long mean = (prev - events.front().at) / static_cast<long long>(beats);
    std::printf("%s: %zu beats, gaps from %lld ms to %lld ms (mean %lld ms), deregistered %lld ms after the last beat\n",
                name.c_str(), beats, smallest, largest, mean, events.back().at - prev);
    EXPECT_GE(mean, 1350) << standin_->Out();
    EXPECT_LE(mean, 1800) << standin_->Out();
    EXPECT_LT(largest, 3000) << "a lost beat\n" << standin_->Out();
    // Every call it received was accepted, and none came after the deregistration (a refused
    // beat, on a removed instance, is in the record only).
    const std::vector<std::string> received = ReceivedCalls(dir_.Path("calls.jsonl"), name);
    std::vector<std::string> accepted;
    for (const Event& e : events) {
      accepted.push_back(e.kind == "register" ? "RegisterInstance" : e.kind == "heartbeat" ? "Heartbeat" : "DeregisterInstance");
    }
    EXPECT_EQ(received, accepted);
    // The shutdown's two seconds of draining follow the deregistration: a heartbeat still running
    // then would have failed on the destroyed client and said so.
    const std::string out = p->Output();
    EXPECT_NE(out.find("deregister vestrel service successfully"), std::string::npos) << out;
    EXPECT_EQ(out.find("fail to heartbeat"), std::string::npos) << out;
    EXPECT_EQ(out.find(kToken), std::string::npos) << "the service token reached the program's output";
  }

  // The registry server table naming a port where no registry listens.
  std::string DeadRegistryTable() {
    const std::string path = dir_.Path("dead-servers.yaml");
    std::ofstream(path) << "port: " << HeldPort()
                        << "\njoinPoints:\n  default:\n    servers: [127.0.0.1]\n    backup: []\n"
                           "    services: {discover: vestrel.discover, healthCheck: vestrel.healthcheck,\n"
                           "               monitor: vestrel.monitor, dynamicWeight: vestrel.dynamic.weight}\n";
    return path;
  }

  // trulmet, registration off, running one job whose source is the internal storage: its files
  // are read through the internal client, whose settings file (user_config.yaml in the working
  // directory) has it ask the registry for the storage's address. No local endpoint setting: the
  // requests go where the registry says. Without route addressing the destination cannot be reached, so every file fails
  // once its source was read; what is judged is the source side and the process.
  struct InnerJob {
    testing_listerstub::ScriptedLister lister;
    std::unique_ptr<testing_support::ChildProcess> worker;
    std::shared_ptr<std::atomic<int>> frags = std::make_shared<std::atomic<int>>(0);
    int prom = 0;
  };
  // `extra`: more settings of the worker's own.
  void StartInnerJob(InnerJob& job, const std::string& serversTable, const std::string& extra = "") {
    const std::string jobId = "inner-job-1";
    ASSERT_TRUE(job.lister.ok());
    job.lister.On<::api::ReceiveExecutedJobInfoRequest, ::api::ReceiveExecutedJobInfoResponse>(
        "ReceiveExecutedJobInfo", [jobId](const auto&, auto* r) {
          (*r->mutable_newjobs())[jobId] = 800'000'000;
          return grpc::Status::OK;
        });
    job.lister.On<::api::ReceiveTaskInfoRequest, ::api::ReceiveTaskInfoResponse>(
        "ReceiveTaskInfo", [jobId](const auto& q, auto* r) {
          if (q.taskid() != jobId) return grpc::Status(grpc::StatusCode::UNKNOWN, "no running task");
          auto* j = r->mutable_jobinfo();
          j->set_jobid(jobId);
          j->set_srcservice("InnerVABO");
          j->set_srcregion("inner.invalid");
          j->set_srcbucket(kInnerBucket);
          j->set_srcsecretid("AKIDinnerE2E");
          j->set_srcsecretkey("inner-e2e-secret");
          j->set_dstbucket(kDstBucket);
          j->set_dstregion(kDstRegion);
          j->set_dstsecretid("AKIDdstE2E");
          j->set_dstsecretkey("dst-e2e-secret");
          j->set_fileoverwrite(1);
          j->set_limitqps(1000);
          return grpc::Status::OK;
        });
    job.lister.On<::api::ReceiveFragRequest, ::api::ReceiveFragResponse>(
        "ReceiveFrag", [frags = job.frags](const ::api::ReceiveFragRequest& q, ::api::ReceiveFragResponse* r) {
          if (frags->fetch_add(1) > 0) return grpc::Status(grpc::StatusCode::UNKNOWN, "empty queue");
          auto* f = r->mutable_frag();
          f->set_taskid(q.jobid());
          f->set_fragid(1);
          auto* file = f->add_files();
          file->set_path("inner.txt");
          file->set_size(5);
          return grpc::Status::OK;
        });
    job.lister.On<::api::ReceiveTaskStateRequest, ::api::ReceiveTaskStateResponse>(
        "ReceiveTaskState", [](const auto&, auto* r) {
          r->set_qpslimit(1000);
          r->set_taskstate(::api::RUNNING);
          return grpc::Status::OK;
        });
    job.lister.On<::api::ReceiveFragResultRequest, ::api::ReceiveFragResultResponse>(
        "ReceiveFragResult", [](const auto&, auto* r) {
          r->set_res(true);
          return grpc::Status::OK;
        });

    const std::string run = dir_.Path("run-inner");
    fs::create_directories(run);
    std::ofstream(run + "/user_config.yaml") << "host: " << kInnerBucket << ".vb.inner.invalid\nuse_vestrel: true\n"
                                             << "vestrel:\n  namespace: " << kInnerNamespace
                                             << "\n  service: " << kInnerService << "\n";
    const std::string config = dir_.Path("trulmet-inner.yaml");
    std::ofstream(config) << "\"*\":\n  \"*\":\n    \"*\":\n      \"*\":\n"
                          << "        applicationName: trulmet\n"
                          << "        gRPCPort: \"" << HeldPort() << "\"\n"
                          << "        promPort: \"" << (job.prom = HeldPort()) << "\"\n"
                          << "        consulEnabled: false\n        swaggerEnabled: false\n        nimbrelAPIEnabled: false\n"
                          << "        restfulAPIEnabled: false\n        tracerConfig:\n          enable: false\n"
                          << "        listerConf:\n          Addr: \"" << job.lister.hostPort() << "\"\n          Timeout: 5\n"
                          << "          Token: \"tok-inner\"\n"
                          << "        globalConf:\n          MemGCInterval: 0\n          FileMigrateTryTimes: 1\n"
                          << "          FileMigrateRetryInterval: 1\n"
                          << extra;
    testing_support::Command c(CX_TRULMET_BIN, {"-config", config},
                               {"VESTREL_BUILTIN_SERVERS=" + serversTable, "HOME=" + dir_.Path("home")}, {"DOMAIN"}, run);
    auto started = testing_support::ChildProcess::Start(c);
    ASSERT_TRUE(started) << started.error();
    job.worker = std::move(*started);
    ASSERT_TRUE(job.worker->WaitForText("trulmet started")) << job.worker->Output();
  }

  // The frag's one file reported failed, and the process still serves: it goes on asking the
  // lister for the job's state, answers its metrics port, and stops cleanly.
  void FailedAndStillServing(InnerJob& job) {
    ASSERT_TRUE(job.lister.WaitCalls("ReceiveFragResult", 1, 60s)) << job.worker->Output();
    const auto reports = job.lister.Requests<::api::ReceiveFragResultRequest>("ReceiveFragResult");
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].fragresult().successfulnum(), 0);
    EXPECT_EQ(reports[0].fragresult().failednum(), 1);
    const int64_t asked = job.lister.Calls("ReceiveTaskState");
    ASSERT_TRUE(job.lister.WaitCalls("ReceiveTaskState", asked + 1, 30s))
        << "the worker stopped asking for the job's state\n" << job.worker->Output();
    httplib::Client scrape("127.0.0.1", job.prom);
    auto metrics = scrape.Get("/metrics");
    ASSERT_TRUE(metrics) << "the metrics port does not answer";
    EXPECT_EQ(metrics->status, 200);
    EXPECT_TRUE(job.worker->Running());
    ASSERT_TRUE(job.worker->WaitUntilCatching(SIGTERM));
    job.worker->Signal(SIGTERM);
    auto code = job.worker->Wait(30s);
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 0) << job.worker->Output();
  }

  testing_support::TempDir dir_{"registry-e2e"};
  std::unique_ptr<testing_vabo::Server> store_;
  std::unique_ptr<testing_support::ChildProcess> standin_;
};

TEST_F(RegistryProcesses, TrulmetRegistersBeatsAndDeregistersAtSigterm) {
  const int grpc = HeldPort();
  RegisteredBeatingAndGone("trulmet", CX_TRULMET_BIN, Config("trulmet", grpc, ""), grpc);
}

TEST_F(RegistryProcesses, KevraneRegistersBeatsAndDeregistersAtSigterm) {
  testing_cloudapi::ControlPlane::Options co;
  co.secrets = {{kSecretId, kSecretKey}};
  co.cipher_key = kCipherKey;
  testing_cloudapi::ControlPlane cp(co);
  auto vabo = testing_vabo::Server::Start(testing_vabo::Options{});
  ASSERT_TRUE(vabo) << vabo.error().Message();
  const int grpc = HeldPort();
  std::ostringstream lister;
  lister << "        listerInfo:\n          Mode: 0\n          StoreDir: state\n          CredentialKey: \"" << kCipherKey
         << "\"\n        rpc_conf:\n          Token: \"lister-e2e-token\"\n"
         << "        quenlor_cloud:\n          SecretId: " << kSecretId << "\n          SecretKey: \"" << kSecretKey
         << "\"\n          Host: \"" << cp.endpoint() << "\"\n          Scheme: HTTP\n"
         << "          Region: ap-e2e\n          Bucket: results-1250000000\n"
         << "        defaultVabo:\n          Endpoint: \"" << (*vabo)->Endpoint() << "\"\n"
         << "        global_conf:\n          GetTaskInterval: 60\n          FragMaxSize: 1073741824\n"
         << "          FragMaxNum: 3\n          JudgeFragTimeoutInterval: 30\n";
  RegisteredBeatingAndGone("kevrane", CX_KEVRANE_BIN, Config("kevrane", grpc, lister.str()), grpc);
}

TEST_F(RegistryProcesses, TheInnerStorageClientReadsFromTheAddressTheRegistryNames) {
  httplib::Client put("127.0.0.1", store_->Port());
  auto stored = put.Put("/inner.txt", {{"Host", std::string(kInnerBucket) + ".vb.inner.invalid"}}, "inner", "text/plain");
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->status, 200) << stored->body;
  const uint64_t before = store_->RequestCount();
  InnerJob job;
  StartInnerJob(job, dir_.Path("servers.yaml"));
  ASSERT_TRUE(testing_support::PollUntil([&] { return store_->RequestCount() > before; }, 60s))
      << "the storage at the registry's address was never asked\n" << job.worker->Output();
  // The registry was asked for the storage service.
  bool looked = false;
  std::ifstream record(dir_.Path("calls.jsonl"));
  for (std::string line; std::getline(record, line);) {
    looked |= line.find(kInnerService) != std::string::npos;  // no other caller names it
  }
  EXPECT_TRUE(looked) << "no lookup of " << kInnerService << " reached the registry";
  FailedAndStillServing(job);
  // The source's HEAD found the object there (the Host of the settings file named its bucket).
  EXPECT_NE(job.worker->Output().find("DownloadMeta Success"), std::string::npos) << job.worker->Output();
}

TEST_F(RegistryProcesses, WithTheRegistryDownTheInnerStorageRequestFailsAndTheWorkerKeepsServing) {
  InnerJob job;
  StartInnerJob(job, DeadRegistryTable());
  FailedAndStillServing(job);
  // The file failed on its lookup.
  EXPECT_NE(job.worker->Output().find("fail to sync GetOneInstance"), std::string::npos) << job.worker->Output();
  EXPECT_EQ(store_->RequestCount(), 0u) << "the storage was reached without the registry";
}

// Route addressing on: the destination region's route id is a service of the registry, whose
// instance is the storage; the worker asks the registry for it through the older client, uploads
// to that address and reports every call's outcome, which the client's statistics bring to the
// registry's monitor once a minute.
TEST_F(RegistryProcesses, WithRouteAddressingTheWorkerAsksTheRouteServiceAndItsCallResultsReachTheRegistry) {
  httplib::Client put("127.0.0.1", store_->Port());
  auto stored = put.Put("/inner.txt", {{"Host", std::string(kInnerBucket) + ".vb.inner.invalid"}}, "inner", "text/plain");
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->status, 200) << stored->body;
  InnerJob job;
  StartInnerJob(job, dir_.Path("servers.yaml"),
                std::string("        ruvoConf:\n          Open: true\n          Qps: 50\n          RuvoMap:\n            ") +
                    kDstRegion + ": \"" + kRoute + "\"\n");
  ASSERT_TRUE(job.lister.WaitCalls("ReceiveFragResult", 1, 60s)) << job.worker->Output();
  const auto reports = job.lister.Requests<::api::ReceiveFragResultRequest>("ReceiveFragResult");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].fragresult().successfulnum(), 1) << job.worker->Output();
  EXPECT_EQ(reports[0].fragresult().failednum(), 0);
  // The copy is at the address the route service named.
  EXPECT_EQ(store_->ObjectBytes(kDstBucket, "inner.txt").value_or("(none)"), "inner");

  // The registry record: the route's lookup in its namespace, and later the statistics of the
  // calls to its instance.
  const std::string instance = "127.0.0.1:" + std::to_string(store_->Port());
  auto lines = [&](const std::string& method) {
    std::vector<std::string> out;
    std::ifstream record(dir_.Path("calls.jsonl"));
    for (std::string line; std::getline(record, line);) {
      if (line.find("\"method\":\"" + method + "\"") == std::string::npos) continue;
      if (line.find(std::string("\"") + kRoute + "\"") == std::string::npos) continue;
      if (line.find(std::string("\"") + kRouteNamespace + "\"") == std::string::npos) continue;
      out.push_back(line);
    }
    return out;
  };
  EXPECT_FALSE(lines("/v1.VestrelGRPC/Discover").empty()) << "the route was never asked for in " << kRouteNamespace;
  // One record per instance and outcome; the successful calls' record names the instance.
  std::vector<std::string> stats;
  std::string succeeded;
  ASSERT_TRUE(testing_support::PollUntil(
      [&] {
        stats = lines("/v1.GrpcAPI/CollectServiceStatistics");
        for (const std::string& line : stats) {
          if (line.find("\"success\":true") != std::string::npos) succeeded = line;
        }
        return !succeeded.empty();
      },
      100s))
      << "no successful call of the route reached the registry (" << stats.size() << " records)\n"
      << (stats.empty() ? "" : stats.front()) << "\n" << job.worker->Output();
  std::printf("%zu statistics records of the route's calls\n", stats.size());
  EXPECT_NE(succeeded.find(instance), std::string::npos)
      << "the statistics do not name the route's instance " << instance << "\n" << succeeded;

  ASSERT_TRUE(job.worker->WaitUntilCatching(SIGTERM));
  job.worker->Signal(SIGTERM);
  auto code = job.worker->Wait(30s);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0) << job.worker->Output();
}

}  // namespace
