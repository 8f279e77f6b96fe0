#include "framework/cx_boot/admin/admin.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "framework/cx_config/cx_config.h"
#include "testing/support/build_paths_testing.h"
#include "testing/support/grpc_server.h"

namespace cx_boot::admin {
namespace {

using namespace std::chrono_literals;

TEST(AdminCaller, AddressOfThePeerOrOfTheRelayingGateway) {
  struct Case {
    std::string peer;
    std::vector<std::string> xff;
    std::string want;
  } cases[] = {
      {"ipv4:10.1.2.3:5555", {}, "10.1.2.3"},
      {"ipv6:[2001:db8::7]:5555", {}, "2001:db8::7"},
      {"", {}, "0.0.0.0"},
      {"unix:/tmp/s", {}, "0.0.0.0"},
      // Another peer's forwarding header is not believed.
      {"ipv4:10.1.2.3:5555", {"127.0.0.1"}, "10.1.2.3"},
      // A loopback peer without a header is local.
      {"ipv4:127.0.0.1:40000", {}, "127.0.0.1"},
      {"ipv6:[::1]:40000", {}, "127.0.0.1"},
      // Relayed by the gateway: the address it saw, the last entry of the last value.
      {"ipv4:127.0.0.1:40000", {"9.9.9.9", "1.1.1.1, 10.0.0.8"}, "10.0.0.8"},
      {"ipv4:127.0.0.1:40000", {" 10.0.0.8 "}, "10.0.0.8"},
      {"ipv4:127.0.0.1:40000", {"::1"}, "127.0.0.1"},
      // The gateway saw a proxy on this host: the proxy's own entry before it names the caller.
      {"ipv4:127.0.0.1:40000", {"203.0.113.5, 127.0.0.1"}, "203.0.113.5"},
      {"ipv4:127.0.0.1:40000", {"203.0.113.5, ::1"}, "203.0.113.5"},
      {"ipv4:127.0.0.1:40000", {"127.0.0.1, 127.0.0.1"}, "127.0.0.1"},
      // The in-process channel of a gateway: relayed as over loopback.
      {"unknown", {}, "127.0.0.1"},
      {"unknown", {"1.1.1.1, 10.0.0.8"}, "10.0.0.8"},
      {"inproc", {"203.0.113.5, ::1"}, "203.0.113.5"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CallerAddress(c.peer, c.xff), c.want) << c.peer << " " << (c.xff.empty() ? "" : c.xff.back());
  }
}

TEST(AdminCaller, WhiteListEntriesMatchExactlyOrByBlock) {
  const std::vector<std::string> defaults = {"localhost", "127.0.0.1"};
  struct Case {
    std::vector<std::string> list;
    std::string address;
    bool pass;
  } cases[] = {
      {defaults, "127.0.0.1", true},
      {defaults, "10.0.0.1", false},
      {{"10.0.0.0/8"}, "10.200.3.4", true},
      {{"10.0.0.0/8"}, "11.0.0.1", false},
      {{"10.0.0.0/8"}, "127.0.0.1", false},
      {{"10.1.2.3"}, "10.1.2.30", false},  // an address entry is no prefix
      {{"10.1.2.3"}, "10.1.2.3", true},
      {{"192.168.1.0/24"}, "192.168.1.255", true},
      {{"192.168.1.0/24"}, "192.168.2.0", false},
      {{"0.0.0.0/0"}, "8.8.8.8", true},
      {{"0.0.0.0/0"}, "2001:db8::1", false},  // an IPv4 block holds no IPv6 address
      {{"2001:db8::/32"}, "2001:db8:ffff::1", true},
      {{"2001:db8::/32"}, "2001:db9::1", false},
      {{"10.0.0.0/33"}, "10.0.0.1", false},  // no such block
      {{"10.0.0.0/x"}, "10.0.0.1", false},
      {{"10.0.0.0/8"}, "not-an-ip", false},
      {{}, "127.0.0.1", false},  // an empty list refuses everyone
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WhiteListed(c.list, c.address), c.pass) << c.address << " in " << (c.list.empty() ? "{}" : c.list[0]);
  }
}

TEST(AdminConfig, CredentialKeysAndValues) {
  struct Case {
    std::string key;
    bool masked;
  } keys[] = {
      {"*.*.*.*.quenlor_cloud.secretkey", true},  {"*.*.*.*.quenlor_cloud.secretid", true},
      {"*.*.*.*.rpc_conf.token", true},            {"*.*.*.*.listerinfo.credentialkey", true},
      {"a.password", true},                        {"a.db_passwd", true},
      {"a.dbPwd", true},                           {"a.AccessKey", true},
      {"a.access_key_id", true},                   {"a.ak", true},
      {"a.sk", true},                              {"a.credentials.user", true},  // a secret section
      {"a.grpcport", false},                       {"a.tokenbucket.rate", false},
      {"a.applicationname", false},                {"a.region", false},
  };
  for (const auto& c : keys) EXPECT_EQ(IsCredentialKey(c.key), c.masked) << c.key;
  EXPECT_TRUE(HoldsCredentials("mysql://user:pw@db:3306/x"));
  EXPECT_TRUE(HoldsCredentials("amqp://guest:guest@mq"));
  EXPECT_FALSE(HoldsCredentials("http://127.0.0.1:1952"));
  EXPECT_FALSE(HoldsCredentials("http://user@host/a:b"));
}

TEST(AdminConfig, DurationsAsTheInfoCallWritesThem) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string want;
  } cases[] = {
      {0ns, "0s"},
      {1h + 2min + 3500ms, "1h2m3.5s"},
      {90s, "1m30s"},
      {1h, "1h0m0s"},
      {1500us, "1.5ms"},
      {2us, "2µs"},
      {7ns, "7ns"},
      {1s + 1ns, "1.000000001s"},
  };
  for (const auto& c : cases) EXPECT_EQ(DurationText(c.d), c.want);
}

// A real gRPC server on a loopback port with the admin service and no interceptors.
class AdminServer {
 public:
  explicit AdminServer(Sources s) {
    service_ = std::make_unique<CXCommonService>(std::make_shared<const cx_interceptor::ServerChain>(), std::move(s));
    server_.emplace(std::vector<grpc::Service*>{service_.get()});
    stub = ::api::CXCommonService::NewStub(server_->Channel());
  }

  std::unique_ptr<::api::CXCommonService::Stub> stub;

 private:
  std::unique_ptr<CXCommonService> service_;
  std::optional<testing_support::LoopbackGrpcServer> server_;
};

std::unique_ptr<grpc::ClientContext> Call(const std::string& forwardedFor = "") {
  auto cc = std::make_unique<grpc::ClientContext>();
  cc->set_deadline(std::chrono::system_clock::now() + 10s);
  if (!forwardedFor.empty()) cc->AddMetadata("x-forwarded-for", forwardedFor);
  return cc;
}

Sources Open(std::vector<std::string> list) {
  Sources s;
  s.whiteList = [list] { return list; };
  return s;
}

TEST(AdminService, EveryCallIsRefusedToACallerOffTheList) {
  // The test's calls come from 127.0.0.1; they relay a remote caller when they carry the header.
  struct Case {
    std::vector<std::string> list;
    std::string xff;
    bool served;
  } cases[] = {
      {{"localhost", "127.0.0.1"}, "", true},
      {{"10.0.0.0/8"}, "", false},
      {{"localhost", "127.0.0.1"}, "203.0.113.9", false},
      {{"203.0.113.0/24"}, "203.0.113.9", true},
      {{}, "", false},
  };
  for (const auto& c : cases) {
    AdminServer s(Open(c.list));
    std::vector<grpc::Status> got;
    {
      ::api::PongResponse r;
      got.push_back(s.stub->Ping(Call(c.xff).get(), {}, &r));
    }
    {
      ::api::HealthyResponse r;
      got.push_back(s.stub->Healthy(Call(c.xff).get(), {}, &r));
    }
    {
      ::api::GCResponse r;
      got.push_back(s.stub->GC(Call(c.xff).get(), {}, &r));
    }
    {
      ::api::DumpConfigResponse r;
      got.push_back(s.stub->DumpConfig(Call(c.xff).get(), {}, &r));
    }
    {
      ::api::GetConfigResponse r;
      got.push_back(s.stub->GetConfig(Call(c.xff).get(), {}, &r));
    }
    {
      ::api::ReloadConfigResponse r;
      got.push_back(s.stub->ReloadConfig(Call(c.xff).get(), {}, &r));
    }
    {
      ::api::LogResponse r;
      got.push_back(s.stub->Log(Call(c.xff).get(), {}, &r));
    }
    {
      ::api::HelpResponse r;
      got.push_back(s.stub->Help(Call(c.xff).get(), {}, &r));
    }
    for (size_t i = 0; i < got.size(); ++i) {
      if (c.served) {
        EXPECT_TRUE(got[i].ok()) << i << ": " << got[i].error_message();
      } else {
        EXPECT_EQ(got[i].error_code(), grpc::StatusCode::PERMISSION_DENIED) << i;
        EXPECT_EQ(got[i].error_message(), "common service is only available for whitelisted IPs.");
      }
    }
  }
}

TEST(AdminService, FixedAnswers) {
  AdminServer s(Open({"127.0.0.1"}));
  ::api::PongResponse pong;
  ASSERT_TRUE(s.stub->Ping(Call().get(), {}, &pong).ok());
  EXPECT_EQ(pong.message(), "pong");
  ::api::HealthyResponse healthy;
  ASSERT_TRUE(s.stub->Healthy(Call().get(), {}, &healthy).ok());
  EXPECT_TRUE(healthy.healthy());
  ::api::ReloadConfigResponse reload;
  ASSERT_TRUE(s.stub->ReloadConfig(Call().get(), {}, &reload).ok());
  EXPECT_EQ(reload.message(),
            "Config reloading is automatically supported, please change config file at configs/cx_config.yaml directly.");
  ::api::HelpResponse help;
  ASSERT_TRUE(s.stub->Help(Call().get(), {}, &help).ok());
  ASSERT_EQ(help.stubs_size(), 10);
  EXPECT_EQ(help.stubs(0).name(), "info");
  EXPECT_EQ(help.stubs(9).name(), "shutdown");
  EXPECT_EQ(help.stubs(7).usage(), "POST /v1/cx/log -d '{\"app_level\":\"info\", \"query_level\":\"debug\"}'");
  ::api::InfoResponse info;
  grpc::Status st = s.stub->Info(Call().get(), {}, &info);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(st.error_message(), "failed to find cx bootstrapper, system may not started with cx_boot.");
}

TEST(AdminService, GCCountsItsTrims) {
  AdminServer s(Open({"127.0.0.1"}));
  ::api::GCResponse first, second;
  ASSERT_TRUE(s.stub->GC(Call().get(), {}, &first).ok());
  ASSERT_TRUE(s.stub->GC(Call().get(), {}, &second).ok());
  EXPECT_EQ(first.mem_stats_after().num_force_gc(), first.mem_stats_before().num_force_gc() + 1);
  EXPECT_EQ(second.mem_stats_before().num_force_gc(), first.mem_stats_after().num_force_gc());
  EXPECT_FALSE(first.mem_stats_after().last_gc_timestamp().empty());
  EXPECT_GT(first.mem_stats_after().sys_mem_mb() + first.mem_stats_after().mem_alloc_mb() + 1, 0u);
}

TEST(AdminService, LogSetsEachLevelByTheLevelRule) {
  cx_logger::LoggerConfig app, query;
  Sources src = Open({"127.0.0.1"});
  src.appLoggerConfig = &app;
  src.queryLoggerConfig = &query;
  AdminServer s(src);
  struct Case {
    std::string app, query, wantApp, wantQuery;
    cx_logger::Level appLevel, queryLevel;
  } cases[] = {
      {"DEBUG", "verbose", "debug", "unknown level, should be one of [info, warn,error, dpanic, panic, fatal]",
       cx_logger::Level::Debug, cx_logger::Level::Info},
      {"", "error", "unknown level, should be one of [info, warn,error, dpanic, panic, fatal]", "error",
       cx_logger::Level::Debug, cx_logger::Level::Error},
      {"warn", "Fatal", "warn", "fatal", cx_logger::Level::Warn, cx_logger::Level::Fatal},
  };
  for (const auto& c : cases) {
    ::api::LogRequest req;
    req.set_app_level(c.app);
    req.set_query_level(c.query);
    ::api::LogResponse resp;
    ASSERT_TRUE(s.stub->Log(Call().get(), req, &resp).ok());
    EXPECT_EQ(resp.app_level(), c.wantApp);
    EXPECT_EQ(resp.query_level(), c.wantQuery);
    EXPECT_EQ(app.level.Get(), c.appLevel) << c.app;
    EXPECT_EQ(query.level.Get(), c.queryLevel) << c.query;
  }
  // Refused: no level changes.
  AdminServer refused([&] {
    Sources r = Open({"10.0.0.0/8"});
    r.appLoggerConfig = &app;
    r.queryLoggerConfig = &query;
    return r;
  }());
  ::api::LogRequest req;
  req.set_app_level("debug");
  ::api::LogResponse resp;
  EXPECT_EQ(refused.stub->Log(Call().get(), req, &resp).error_code(), grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(app.level.Get(), cx_logger::Level::Warn);

  AdminServer missing(Open({"127.0.0.1"}));
  ASSERT_TRUE(missing.stub->Log(Call().get(), req, &resp).ok());
  EXPECT_EQ(resp.app_level(), "logger config is nil, logger may not initialized with cx_boot");
  EXPECT_EQ(resp.query_level(), "logger config is nil, logger may not initialized with cx_boot");
}

class AdminConfigFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("admin-config-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::shared_ptr<cx_config::ConfigReader> Read(const std::string& path) {
    auto r = cx_config::ConfigReader::Read(path);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Text());
    return r ? *r : nullptr;
  }
  Sources WithConfig(std::shared_ptr<cx_config::ConfigReader> reader) {
    Sources s = Open({"127.0.0.1"});
    s.config = [reader] { return reader ? reader->AllSettings() : nullptr; };
    return s;
  }

  std::filesystem::path dir_;
};

TEST_F(AdminConfigFile, TheProgramsOwnFilesDumpWithoutASecret) {
  const std::string lister = std::string(CX_SOURCE_DIR) + "/configs/kevrane/cx_config.yaml";
  const std::string worker = std::string(CX_SOURCE_DIR) + "/configs/trulmet/cx_config.yaml";
  // The secrets of the lister's local default and a worker section as deployments write it.
  const std::string extra = (dir_ / "worker.yaml").string();
  {
    std::ofstream f(extra);
    f << "\"*\":\n  \"*\":\n    \"*\":\n      \"*\":\n        gRPCPort: \"1950\"\n"
         "        listerConf:\n          Addr: 10.0.0.5:1949\n          Token: LEAK-token\n"
         "        vaboConf:\n          AccessKey: LEAK-ak\n          SecretKey: LEAK-sk\n"
         "          Endpoint: http://vabo.internal\n"
         "        mq:\n          Url: amqp://mquser:LEAK-mq@mq.internal:5672\n"
         "        db:\n          passwd: LEAK-pw\n          ports: [1, 2]\n";
  }
  struct Case {
    std::string path;
    std::vector<std::string> hidden, shown;
  } cases[] = {
      {lister,
       {"local7k", "local-default-token", "local-default-signing-key", "AKIDlocaldefault"},
       {"*.*.*.*.quenlor_cloud.host:127.0.0.1:1951", "*.*.*.*.grpcport:1949", "*.*.*.*.rpc_conf.token:******"}},
      {worker, {}, {"*.*.*.*."}},
      {extra,
       {"LEAK"},
       {"*.*.*.*.vaboconf.endpoint:http://vabo.internal", "*.*.*.*.db.ports:,", "*.*.*.*.grpcport:1950"}},
  };
  for (const auto& c : cases) {
    auto reader = Read(c.path);
    ASSERT_TRUE(reader);
    AdminServer s(WithConfig(reader));
    ::api::DumpConfigResponse resp;
    ASSERT_TRUE(s.stub->DumpConfig(Call().get(), {}, &resp).ok());
    const std::string& dump = resp.config();
    for (const auto& h : c.hidden) EXPECT_EQ(dump.find(h), std::string::npos) << h << " in " << dump;
    for (const auto& v : c.shown) EXPECT_NE((dump + ",").find(v), std::string::npos) << v << " not in " << dump;
    EXPECT_EQ(dump.find(' '), std::string::npos) << dump;
  }
}

TEST_F(AdminConfigFile, GetConfigReadsTheFullPathAndFollowsTheFile) {
  const std::string path = (dir_ / "c.yaml").string();
  auto write = [&](const std::string& port) {
    std::ofstream f(path);
    f << "\"*\":\n  \"*\":\n    \"*\":\n      \"*\":\n        gRPCPort: \"" << port
      << "\"\n        ratio: 0.25\n        on: true\n        quenlor_cloud:\n          SecretKey: LEAK\n";
  };
  write("1949");
  auto reader = Read(path);
  ASSERT_TRUE(reader);
  ASSERT_TRUE(reader->Watch([](const cx_config::ChangeEvent&) {}).has_value());
  AdminServer s(WithConfig(reader));
  struct Case {
    std::string name, value;
  } cases[] = {
      {"gRPCPort", ""},  // not below the level keys
      {"*.*.*.*.gRPCPort", "1949"},
      {"*.*.*.*.GRPCPORT", "1949"},
      {"*.*.*.*.ratio", "0.25"},
      {"*.*.*.*.on", "true"},
      {"*.*.*.*.quenlor_cloud", ""},  // a section
      {"*.*.*.*.quenlor_cloud.SecretKey", "******"},
      {"*.*.*.*.absent", ""},
  };
  for (const auto& c : cases) {
    ::api::GetConfigRequest req;
    req.set_name(c.name);
    ::api::GetConfigResponse resp;
    ASSERT_TRUE(s.stub->GetConfig(Call().get(), req, &resp).ok());
    EXPECT_EQ(resp.name(), c.name);
    EXPECT_EQ(resp.value(), c.value) << c.name;
  }
  // The file changes: the next answer reads the new one (the watcher reloads it).
  write("2000");
  ::api::GetConfigRequest req;
  req.set_name("*.*.*.*.gRPCPort");
  std::string value;
  for (auto until = std::chrono::steady_clock::now() + 10s; value != "2000" && std::chrono::steady_clock::now() < until;) {
    ::api::GetConfigResponse resp;
    ASSERT_TRUE(s.stub->GetConfig(Call().get(), req, &resp).ok());
    value = resp.value();
    if (value != "2000") std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(value, "2000");
  reader->StopWatching();
}

TEST(AdminService, ConfigCallsWithoutAFileSaySo) {
  AdminServer s(Open({"127.0.0.1"}));
  ::api::DumpConfigResponse dump;
  ASSERT_TRUE(s.stub->DumpConfig(Call().get(), {}, &dump).ok());
  EXPECT_NE(dump.config().find("configuration reader is missing"), std::string::npos) << dump.config();
  ::api::GetConfigRequest req;
  req.set_name("x");
  ::api::GetConfigResponse get;
  ASSERT_TRUE(s.stub->GetConfig(Call().get(), req, &get).ok());
  EXPECT_EQ(get.name(), "error");
  EXPECT_EQ(get.value(), dump.config());
}

}  // namespace
}  // namespace cx_boot::admin
