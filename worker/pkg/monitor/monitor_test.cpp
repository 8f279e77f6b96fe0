/*
 * Drives Handler over real connections to a local test server that records requests and can be
 * scripted to give chosen answers, and checks results, log lines and cache size. Fixture holds the
 * server and a log sink, and its Make builds handlers that talk to the one and log to the other.
 * The tests go from the single calls (ExistMetrics, BuildMetrics, DoPut, WriterData) to DoReport,
 * which joins them, and end with which scheme carries the credentials. GetMonitor is tested
 * without the server, for concurrent first calls.
 */
#include "framework/cx_common/json.h"
#include "worker/pkg/monitor/monitor.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "testing/cloudapi/certs.h"
#include "testing/support/log_sink.h"
#include "testing/support/ports.h"
#include "testing/tevrin/server.h"

namespace worker::monitor {
namespace {

struct Fixture {
  explicit Fixture(testing_tevrin::Server::Options opts = {}) : server(std::move(opts)) {}

  MonitorConf Conf() const {
    MonitorConf c;
    c.Host = "127.0.0.1";
    c.Port = server.port();
    c.HttpClientTimeOut = 5000;
    c.HttpIdleConn = 4;
    c.RefreshInterval = 30;
    c.ExpireDay = 7;
    return c;
  }
  std::unique_ptr<Handler> Make(MonitorConf conf) {
    // A null transport makes the handler build its own network client, so requests really cross
    // the loopback connection.
    return std::make_unique<Handler>(std::move(conf), nullptr, cx_logger::NewConsoleLogger(sink));
  }
  std::unique_ptr<Handler> Make() { return Make(Conf()); }

  testing_tevrin::Server server;
  std::shared_ptr<testing_support::LogSink> sink = std::make_shared<testing_support::LogSink>();
};

// Sixteen threads race for the first call and must see one address. Each writes its own element of
// seen, and the inner block ends by joining the jthreads, so the reads below come after the
// writes.
TEST(GetMonitor, ConcurrentFirstCallsGetOneHandler) {
  std::vector<const Service*> seen(16);
  {
    std::vector<std::jthread> callers;
    for (size_t i = 0; i < seen.size(); ++i) callers.emplace_back([&, i] { seen[i] = GetMonitor().get(); });
  }
  const std::set<const Service*> distinct(seen.begin(), seen.end());
  EXPECT_EQ(distinct.size(), 1u);
  EXPECT_NE(*distinct.begin(), nullptr);
  EXPECT_EQ(GetMonitor().get(), *distinct.begin());
}

TEST(Handler, ReportAndScheduleReportSendNothing) {
  Fixture f;
  auto h = f.Make();
  for (int i = 0; i < 50; ++i) h->Report("job-1", 1, i % 2 ? "download-qps" : "upload-qps");
  h->ScheduleReport();
  EXPECT_TRUE(f.server.Requests().empty());
  EXPECT_EQ(h->CacheSize(), 0u);
}

// Nothing is listed at first; for the second query "other" is listed too, so the name has to be
// searched for rather than the list merely being non-empty.
TEST(Handler, ExistMetricsLooksForItsMetricInTheList) {
  Fixture f;
  auto h = f.Make();
  auto absent = h->ExistMetrics("job-1");
  ASSERT_TRUE(absent.has_value()) << absent.error().Text();
  EXPECT_FALSE(*absent);
  f.server.AddMetric("other");
  f.server.AddMetric("dravo_monitor");
  auto present = h->ExistMetrics("job-1");
  ASSERT_TRUE(present.has_value());
  EXPECT_TRUE(*present);
  const auto reqs = f.server.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].path, "/_metrics");
  EXPECT_EQ(reqs[0].content_type, "application/json");
  EXPECT_EQ(f.sink->Count("ExistMetrics param"), 2u);
}

// Separates the two negative outcomes: a readable answer that does not list the metric gives
// false, while a body of the wrong shape gives an error and one log line.
TEST(Handler, ExistMetricsAnswersTable) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    bool ok;     // no error
    bool found;  // when ok
  };
  const std::vector<Case> cases = {
      {"listed", 200, R"({"result":{"metrics":["dravo_monitor"]},"status":200})", true, true},
      {"status in the body not 200", 200, R"({"result":{"metrics":["dravo_monitor"]},"status":500})", true, false},
      {"no result", 200, R"({"status":200})", true, false},
      {"not json", 200, "<html>", false, false},
      {"metrics not a list", 200, R"({"result":{"metrics":"dravo_monitor"},"status":200})", false, false},
      {"status not a number", 200, R"({"result":{},"status":"200"})", false, false},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.server.Script("/_metrics", testing_tevrin::Answer{c.status, c.body});
    auto got = f.Make()->ExistMetrics("job-9");
    ASSERT_EQ(got.has_value(), c.ok) << c.name;
    if (got) {
      EXPECT_EQ(*got, c.found) << c.name;
    } else {
      EXPECT_EQ(f.sink->Count("monitor ExistMetrics json unmarshal err"), 1u) << c.name;
    }
  }
}

// The second call must find the metric that the first one defined, so it relies on the test server
// listing an accepted definition.
TEST(Handler, BuildMetricsDefinesTheMetricOnceAndThenSkips) {
  Fixture f;
  auto h = f.Make();
  ASSERT_TRUE(h->BuildMetrics().has_value());
  ASSERT_EQ(f.server.Definitions().size(), 1u);
  const auto def = nlohmann::json::parse(f.server.Definitions()[0]);
  EXPECT_EQ(def["tags"], (nlohmann::json{{"taskId", "string"}}));
  EXPECT_EQ(def["time"], (nlohmann::json{{"name", "timestamp"}, {"format", "epoch_second"}}));
  EXPECT_EQ(def["fields"],
            (nlohmann::json{{"cpu", "long"}, {"upload-qps", "long"}, {"download-qps", "long"}, {"mbps", "float"}}));
  EXPECT_EQ(def["options"], (nlohmann::json{{"expire_day", "7"}, {"refresh_interval", "30"}}));
  ASSERT_TRUE(h->BuildMetrics().has_value());
  EXPECT_EQ(f.server.Definitions().size(), 1u);
  EXPECT_EQ(f.sink->Count("BuildMetrics.ExistMetrics has exist skip"), 1u);
}

// An answer of 500 still counts as sent and gives Ok, while a refused connection gives an error.
// Both handlers log to one sink, but under different messages, so each count is 1.
TEST(Handler, DoPutDoesNotJudgeTheStatusButReportsASendingFailure) {
  Fixture f;
  f.server.Script("/_metric/dravo_monitor", testing_tevrin::Answer{500, R"({"status":500})"});
  auto h = f.Make();
  EXPECT_TRUE(h->DoPut(R"({"tags":{},"time":{},"fields":{},"options":{}})").has_value());
  EXPECT_EQ(f.sink->Count("monitor DoPut suc "), 1u);

  testing_support::ReservedPort closed;  // bound, never listening: the connection is refused
  MonitorConf conf = f.Conf();
  conf.Port = closed.port();
  auto unreachable = f.Make(conf);
  EXPECT_FALSE(unreachable->DoPut("{}").has_value());
  EXPECT_EQ(f.sink->Count("monitor DoPut err"), 1u);
}

// An empty scripted answer leaves the test server to answer by itself. ok tells whether a result
// came back at all and written whether it was true, so a refusal (ok, not written) is kept apart
// from an undecodable body.
TEST(Handler, WriterDataOutcomes) {
  struct Case {
    const char* name;
    std::optional<testing_tevrin::Answer> scripted;  // nullopt: the stand-in's own answer
    bool ok;
    bool written;
    const char* logged;
  };
  const std::string lines = "{\"index\":{\"_routing\": \"gz\" }}\n{\"taskId\":\"job-1\",\"flow\":5}\n";
  const std::vector<Case> cases = {
      {"accepted", std::nullopt, true, true, "WriterData finish"},
      {"status 400", testing_tevrin::Answer{400, R"({"took":1})"}, true, false, "monitor WriterData code illegal"},
      {"errors reported", testing_tevrin::Answer{200, R"({"took":1,"errors":true})"}, true, false, "monitor WriterData fail"},
      {"undecodable", testing_tevrin::Answer{200, "not json"}, false, false, "monitor WriterData json unmarshal err"},
      {"errors not a flag", testing_tevrin::Answer{200, R"({"errors":"no"})"}, false, false,
       "monitor WriterData json unmarshal err"},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.server.AddMetric("dravo_monitor");
    f.server.Script("/dravo_monitor/doc/_bulk", c.scripted);
    auto got = f.Make()->WriterData("job-1", lines);
    ASSERT_EQ(got.has_value(), c.ok) << c.name;
    if (got) {
      EXPECT_EQ(*got, c.written) << c.name;
    }
    EXPECT_EQ(f.sink->Count(c.logged), 1u) << c.name << "\n" << f.sink->Text();
    const auto reqs = f.server.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].body, lines);
  }
}

// The four names cover the cases of field and time: a known kind with a time, a known kind whose
// second part is no number, the time before the kind, and neither. The part of the key from the
// slash on must not show up in taskId.
TEST(Handler, DoReportWritesEveryEntryAndEmptiesTheCache) {
  Fixture f;
  auto h = f.Make();
  auto data = std::make_shared<MData>();
  data->Data = {{"upload-qps-1700000000", 3}, {"x-1700000001-download-qps", 4}, {"flow-1700000002", 5}, {"cpu-bad", 6}};
  // The local shared_ptr keeps the counts alive when DoReport clears the cache, since DoReport
  // gets just a raw pointer.
  h->PutCache("job-7/2024", data);
  ASSERT_TRUE(h->DoReport("job-7/2024", data.get()).has_value());
  // The metric was missing: defined first, then written.
  EXPECT_EQ(f.server.Definitions().size(), 1u);
  EXPECT_EQ(f.sink->Count("DoReport.ExistMetrics metrics need to init"), 1u);
  std::vector<nlohmann::json> docs;
  for (const auto& d : f.server.Documents()) docs.push_back(nlohmann::json::parse(d));
  ASSERT_EQ(docs.size(), 4u);
  // In name order: cpu-bad, flow-..., upload-qps-..., x-...-download-qps.
  EXPECT_EQ(docs[0], (nlohmann::json{{"taskId", "job-7"}}));  // no known kind, no time
  EXPECT_EQ(docs[1], (nlohmann::json{{"taskId", "job-7"}, {"flow", 5}, {"timestamp", 1700000002}}));
  EXPECT_EQ(docs[2], (nlohmann::json{{"taskId", "job-7"}, {"upload-qps", 3}}));  // second part "qps": no time
  EXPECT_EQ(docs[3], (nlohmann::json{{"taskId", "job-7"}, {"download-qps", 4}, {"timestamp", 1700000001}}));
  EXPECT_EQ(h->CacheSize(), 0u);
  EXPECT_EQ(f.sink->Count("monitor report suc "), 1u);
}

// Three ways of writing nothing: a null pointer returns Ok without a request, refused lines return
// Ok, and an undecodable answer returns an error. The entry stays cached after the last two.
TEST(Handler, DoReportOfNothingAndOfAFailedWriteKeepTheCache) {
  Fixture f;
  f.server.AddMetric("dravo_monitor");
  auto h = f.Make();
  EXPECT_TRUE(h->DoReport("job-1", nullptr).has_value());
  EXPECT_EQ(f.sink->Count("DoReport.ExistMetrics value is nil"), 1u);
  EXPECT_TRUE(f.server.Requests().empty());

  auto data = std::make_shared<MData>();
  data->Data = {{"flow-1", 1}};
  h->PutCache("job-1", data);
  f.server.Script("/dravo_monitor/doc/_bulk", testing_tevrin::Answer{200, R"({"errors":true})"});
  EXPECT_TRUE(h->DoReport("job-1", data.get()).has_value());
  EXPECT_EQ(h->CacheSize(), 1u);  // not written: kept

  f.server.Script("/dravo_monitor/doc/_bulk", testing_tevrin::Answer{200, "garbage"});
  EXPECT_FALSE(h->DoReport("job-1", data.get()).has_value());
  EXPECT_EQ(f.sink->Count("monitor report err"), 1u);
  EXPECT_EQ(h->CacheSize(), 1u);
}

// Credentials are configured but the scheme stays at its default http, so the handler must warn
// once and leave out the Authorization header.
TEST(Handler, OverPlainHttpThePasswordIsNeverSent) {
  Fixture f;  // asks for no authentication, records what arrives
  MonitorConf conf = f.Conf();
  conf.TevrinUser = "mon";
  conf.TevrinPassword = "s3cr3t-pw";
  auto h = f.Make(conf);
  EXPECT_EQ(f.sink->Count("monitor sends no credentials over plain http"), 1u);
  ASSERT_TRUE(h->BuildMetrics().has_value());
  f.server.AddMetric("dravo_monitor");
  ASSERT_TRUE(h->WriterData("job-1", "{\"index\":{}}\n{}\n").has_value());
  const auto reqs = f.server.Requests();
  // BuildMetrics sends a GET and a PUT and WriterData a POST, hence three. Without this check the
  // loop would pass on an empty list.
  ASSERT_GE(reqs.size(), 3u);
  for (const auto& r : reqs) EXPECT_EQ(r.authorization, "") << r.method << " " << r.path;
  EXPECT_EQ(f.sink->Count("s3cr3t-pw"), 0u);
}

TEST(Handler, OverHttpsTheCredentialsGoWithEveryRequest) {
  auto certs = testing_cloudapi::MakeTestCerts();
  ASSERT_TRUE(certs.has_value()) << certs.error().Text();
  Fixture f(testing_tevrin::Server::Options{
      .tls = true, .cert_file = certs->cert_file, .key_file = certs->key_file, .user = "mon", .password = "s3cr3t-pw"});
  ASSERT_GT(f.server.port(), 0);
  MonitorConf conf = f.Conf();
  conf.Scheme = "https";
  // The authority file made with the test certificates, against which the client checks the
  // server's certificate.
  conf.CaFile = certs->ca_file;
  conf.TevrinUser = "mon";
  conf.TevrinPassword = "s3cr3t-pw";
  auto h = f.Make(conf);
  ASSERT_TRUE(h->BuildMetrics().has_value());
  // BuildMetrics returns Ok even when the definition is refused, so the list is read back to show
  // that it was taken.
  auto exists = h->ExistMetrics("job-1");
  ASSERT_TRUE(exists.has_value()) << exists.error().Text();
  EXPECT_TRUE(*exists) << "the definition was accepted, so the credentials held";
  EXPECT_EQ(f.sink->Count("s3cr3t-pw"), 0u);

  // The handler took its own copy of conf, so this change affects just the new one. The refusal
  // comes back as false, not as an error, because its body still decodes.
  conf.TevrinPassword = "wrong";
  auto bad = f.Make(conf);
  auto refused = bad->ExistMetrics("job-1");
  ASSERT_TRUE(refused.has_value());
  EXPECT_FALSE(*refused);  // 401: no list
}

}  // namespace
}  // namespace worker::monitor
