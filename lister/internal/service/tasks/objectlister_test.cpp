/*
 * Checks how job fields become lister arguments and how the two filters judge single objects.
 * Recorder supplies makers that note what they were asked for, which tests the choice and the
 * argument order without real constructors; RealConstructors and the incremental test use the
 * default makers instead. Jobs for the lister tests pass through the control plane's codec in Job,
 * while TaskFixture feeds the filters a description parsed directly. The filter tests call the
 * returned predicate on objects made by At and, where a rejection has several possible causes,
 * count log lines to tell which one occurred.
 */
#include "framework/cx_common/json.h"
#include "lister/internal/service/tasks/objectlister.h"

#include <gtest/gtest.h>

#include <chrono>

#include "lister/internal/service/conf/conf.h"
#include "lister/internal/service/models/dravo/dravo.h"
#include "lister/pkg/lister/azure/azure.h"
#include "lister/pkg/lister/bos/bos.h"
#include "lister/pkg/lister/local/local.h"
#include "lister/pkg/lister/obs/obs.h"
#include "lister/pkg/lister/oss/oss.h"
#include "lister/pkg/lister/pemmet/pemmet.h"
#include "lister/pkg/lister/text_lister.h"
#include "lister/pkg/lister/ufile/ufile.h"
#include "testing/pemmet/broker.h"
#include "testing/support/log_sink.h"
#include "testing/support/temp_dir.h"

namespace lister::service::tasks {
namespace {

using Texts = std::vector<std::string>;

// A description as given, for the filters, which read numbers the codec would bound.
models::task::JobInfo RawJob(const nlohmann::json& fields) {
  auto job = models::task::JobInfo::FromJson(fields.dump());
  // A non-fatal check is needed because gtest's ASSERT macros work only in functions returning
  // void. The empty description returned on failure lets the test go on after recording it.
  EXPECT_TRUE(job) << fields.dump();
  return job ? *job : models::task::JobInfo();
}

// The description as the intake stores it: the control plane's job read and written again by
// the job codec, so that a field the listers look for under another name than the control
// plane's is missing here as it is in a run.
models::task::JobInfo Job(const nlohmann::json& fields) {
  auto decoded = models::dravo::DecodeJobInfo(fields.dump());
  EXPECT_TRUE(decoded) << fields.dump();
  // A failed decode falls back to "{}", so the steps after it still have valid JSON to work on and
  // the recorded failure stays the first one reported.
  auto text = decoded ? models::dravo::EncodeJobInfo(*decoded) : cx_common::Result<std::string>("{}");
  auto job = models::task::JobInfo::FromJson(text ? *text : "{}");
  EXPECT_TRUE(job) << fields.dump();
  return job ? *job : models::task::JobInfo();
}

// Makers that record which constructor was asked for, with what.
struct Recorder {
  // Stays empty until a maker runs, which is how ServiceNamesAreExact proves that none was
  // reached.
  std::string kind;
  ListerArgs args;
  ListerMakers makers;
  // The makers capture this, so a Recorder must stay where it was constructed for as long as its
  // makers are used; a copy would still write into the original. The captured k points to a string
  // literal and remains valid after the loop.
  Recorder() {
    for (const char* k : {"S3", "S3International", "S3Protocol", "OBS", "OSS", "USS", "BOS", "VABO", "InnerVABO", "KS3",
                          "KODO", "KODOCDN", "URLS", "AZURE", "Local", "UFile", "manifest", "incremental"}) {
      makers[k] = [this, k](const ListerArgs& a) -> cx_common::Result<FileListerPtr> {
        kind = k;
        args = a;
        // The caller needs a successful, non-null result and does not list anything, so the path
        // need not exist.
        return FileListerPtr(std::make_shared<lister::local::LocalFileLister>("/nonexistent"));
      };
    }
  }
};

// Each case lays its extra fields over the same base job and compares the whole vector, so a
// swapped, missing or surplus text fails. The distinct values AK, SK, bkt and reg make a swap
// visible. The padded KodoEndpoint shows that it arrives trimmed.
TEST(ObjectListerTest, EveryServiceReachesItsConstructorWithItsArguments) {
  const nlohmann::json base = {{"JobId", "j1"}, {"SrcSecretId", "AK"}, {"SrcSecretKey", "SK"}, {"SrcBucket", "bkt"},
                               {"SrcRegion", "reg"}, {"KodoEndpoint", "  kodo.example:9000 \t"}};
  struct Case {
    nlohmann::json extra;
    std::string kind;
    Texts texts;
  };
  const std::vector<Case> cases = {
      {{{"SrcService", "S3"}}, "S3", {"AK", "SK", "bkt", "reg"}},
      {{{"SrcService", "S3International"}}, "S3International", {"AK", "SK", "bkt", "reg"}},
      {{{"SrcService", "S3Protocol"}}, "S3Protocol", {"AK", "SK", "bkt", "kodo.example:9000", "reg"}},
      {{{"SrcService", "OBS"}}, "OBS", {"AK", "SK", "bkt", "reg", ""}},
      {{{"SrcService", "OSS"}}, "OSS", {"AK", "SK", "reg", "bkt"}},
      {{{"SrcService", "USS"}}, "USS", {"AK", "SK", "bkt", "reg"}},
      {{{"SrcService", "BOS"}}, "BOS", {"AK", "SK", "bkt", "reg", ""}},
      {{{"SrcService", "VABO"}}, "VABO", {"AK", "SK", "bkt", "reg"}},
      {{{"SrcService", "InnerVABO"}}, "InnerVABO", {"AK", "SK", "bkt", "reg"}},
      {{{"SrcService", "KS3"}}, "KS3", {"AK", "SK", "bkt", "", "reg"}},
      {{{"SrcService", "KODO"}}, "KODO", {"AK", "SK", "bkt", "reg", "kodo.example:9000"}},
      {{{"SrcService", "KODOCDN"}}, "KODOCDN", {"AK", "SK", "bkt", ""}},
      {{{"SrcService", "URLS"}, {"SrcFileName", "list.txt"}, {"SrcFileUrl", "http://h/u.txt"}}, "URLS", {"list.txt"}},
      {{{"SrcService", "URLS"}, {"SrcFileUrl", "http://h/u.txt"}}, "URLS", {"http://h/u.txt"}},
      {{{"SrcService", "URLS"}, {"SrcFileName", ""}, {"SrcFileUrl", "http://h/u.txt"}}, "URLS", {"http://h/u.txt"}},
      {{{"SrcService", "AZURE"}}, "AZURE", {"AK", "SK", "bkt", "reg"}},
      {{{"SrcService", "Local"}}, "Local", {"reg"}},
      {{{"SrcService", "UFile"}}, "UFile", {"AK", "SK", "bkt", "reg", "AK", "SK", "bkt", "reg", "", "false"}},
      {{{"SrcService", "S3"}, {"ManifestURL", "http://m/list"}, {"IncrSrcInfo", "{\"q\":1}"}}, "manifest", {"http://m/list"}},
      {{{"SrcService", "S3"}, {"IncrSrcInfo", "{\"q\":1}"}}, "incremental", {"j1", "incr-id", "incr-key", "{\"q\":1}"}},
  };
  // Must be set before the loop, since the incremental branch reads the global configuration and
  // the last case expects exactly these two values.
  service::conf::ListerConfig.IncreaseConfig = {"incr-id", "incr-key"};
  auto ctx = cx_common::Background();
  for (const Case& c : cases) {
    nlohmann::json fields = base;
    // Overwrites or adds the case's fields. The case with an empty SrcFileName differs from the
    // one without it, and both must fall back to the URL.
    fields.update(c.extra);
    SCOPED_TRACE(fields.dump());
    Recorder rec;
    // The pass is given as quick because ListerArgs defaults to false: a value that was not
    // forwarded would show in the incremental check below.
    auto made = newObjectLister(ctx, Job(fields), nullptr, true, cx_logger::Logger::Nop(), rec.makers);
    ASSERT_TRUE(made) << made.error().Text();
    EXPECT_EQ(rec.kind, c.kind);
    EXPECT_EQ(rec.args.texts, c.texts);
    if (c.kind == "incremental") {
      EXPECT_TRUE(rec.args.quick);
      EXPECT_EQ(rec.args.ctx, ctx);
    }
  }
}

// Other letter case, the empty name and a trailing blank are all refused. "S3 " shows that the
// service name is not trimmed, although the endpoint is.
TEST(ObjectListerTest, ServiceNamesAreExact) {
  for (std::string name : {"s3", "Azure", "vabo", "", "S3 "}) {
    SCOPED_TRACE(name);
    Recorder rec;
    auto made = newObjectLister(cx_common::Background(), Job({{"SrcService", name}}), nullptr, false,
                                cx_logger::Logger::Nop(), rec.makers);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().Text(), "invalid argument: unknown service " + name);
    EXPECT_EQ(rec.kind, "");
  }
}

// Leaves the makers argument at its default so that the real constructors run. Nothing is listed
// here: the test ends at the type and, for some, at the address that was derived.
TEST(ObjectListerTest, RealConstructors) {
  testing_support::TempDir dir;
  const nlohmann::json base = {{"JobId", "j1"}, {"SrcSecretId", "AK"}, {"SrcSecretKey", "SK"}, {"SrcBucket", "bkt"},
                               {"SrcRegion", "us-east-1"}, {"KodoEndpoint", " 8.8.8.8:9000 "}};
  // Built for real: each gives a lister.
  for (std::string service : {"S3", "S3International", "S3Protocol", "KS3", "KODO", "VABO", "URLS", "OSS", "OBS", "BOS", "AZURE", "UFile"}) {
    nlohmann::json f = base;
    f["SrcService"] = service;
    f["SrcFileUrl"] = "http://127.0.0.1:9/list.txt";
    // KS3 is given a full host name in the region field, in place of the short region that the
    // others take.
    if (service == "KS3") f["SrcRegion"] = "ks3-cn-beijing.ksyuncs.com";
    if (service == "AZURE") f["SrcSecretKey"] = "a2V5";  // the account key is base64
    SCOPED_TRACE(service);
    auto made = newObjectLister(cx_common::Background(), Job(f), nullptr, false, cx_logger::Logger::Nop());
    ASSERT_TRUE(made) << made.error().Text();
    EXPECT_NE(*made, nullptr);
    if (service == "OSS") {
      // newObjectLister returns the base pointer, so a cast that succeeds is what shows which
      // lister was built.
      EXPECT_NE(dynamic_cast<lister::oss::OSSObjectLister*>(made->get()), nullptr);
    } else if (service == "OBS") {
      EXPECT_NE(dynamic_cast<lister::obs::OBSObjectLister*>(made->get()), nullptr);
    } else if (service == "BOS") {
      auto* bos = dynamic_cast<lister::bos::BOSObjectLister*>(made->get());
      ASSERT_NE(bos, nullptr);
      // The region "us-east-1" from the job became the first label of the host.
      EXPECT_EQ(bos->Endpoint(), "https://us-east-1.bcebos.com");
    } else if (service == "AZURE") {
      auto* azure = dynamic_cast<lister::azure::AzureBlobLister*>(made->get());
      ASSERT_NE(azure, nullptr);
      // All of the job's fields but the secret appear here: the key id AK as the account, the
      // region as the end of the host and the bucket as the path.
      EXPECT_EQ(azure->client().info().containerURL, "https://AK.blob.us-east-1/bkt");
    } else if (service == "UFile") {
      EXPECT_NE(dynamic_cast<lister::ufile::UFileObjectLister*>(made->get()), nullptr);
    }
  }
  {
    // For a local source, the region field carries the directory.
    auto made = newObjectLister(cx_common::Background(), Job({{"SrcService", "Local"}, {"SrcRegion", dir.path()}}), nullptr,
                                false, cx_logger::Logger::Nop());
    ASSERT_TRUE(made) << made.error().Text();
    EXPECT_NE(dynamic_cast<lister::local::LocalFileLister*>(made->get()), nullptr);
  }
  {
    // No SrcService is given, so success also shows that the manifest branch returns before the
    // service is looked up.
    auto made = newObjectLister(cx_common::Background(), Job({{"ManifestURL", "http://127.0.0.1:9/m"}}), nullptr, false,
                                cx_logger::Logger::Nop());
    ASSERT_TRUE(made) << made.error().Text();
    EXPECT_NE(dynamic_cast<lister::ManifestFileLister*>(made->get()), nullptr);
  }
  {
    // USS probes the job's domain in inner mode: an internal address is refused before any listing.
    nlohmann::json f = base;
    f["SrcService"] = "USS";
    f["SrcRegion"] = "127.0.0.1:9";
    auto made = newObjectLister(cx_common::Background(), Job(f), nullptr, false, cx_logger::Logger::Nop());
    ASSERT_FALSE(made);
    // Only the beginning is compared, up to the blank after the address; the rest of the message
    // is free to vary.
    EXPECT_TRUE(made.error().Text().starts_with("ssrf warning > invalid endpoint: http://127.0.0.1:9 ")) << made.error().Text();
  }
}

// Runs both passes over one store and one broker with the real incremental maker, then checks that
// a missing store and an undecodable source description are refused.
TEST(ObjectListerTest, IncrementalJobsConsumeInTheQuickPassOnly) {
  testing_support::TempDir dir("incr");
  auto backend = jobstore::LevelDbOpener()(dir.Path("j1"));
  ASSERT_TRUE(backend) << backend.error().Text();
  auto store = std::make_shared<jobstore::Store>(dir.Path("j1"), std::move(*backend));
  testing_pemmet::Broker broker;
  const nlohmann::json incr = {{"topic", "t"}, {"subName", "s"}, {"pulsarServiceURL", broker.ServiceURL()}};
  const auto job = Job({{"JobID", "j1"}, {"SrcService", "S3"}, {"IncrSrcInfo", incr.dump()}});
  // The slow pass must come first: the broker's subscriptions add up over the loop, so after a
  // quick pass the expected zero could no longer be seen.
  for (bool quick : {false, true}) {
    SCOPED_TRACE(quick ? "quick" : "slow");
    auto made = newObjectLister(cx_common::Background(), job, store, quick, cx_logger::Logger::Nop());
    ASSERT_TRUE(made) << made.error().Text();
    auto* l = dynamic_cast<lister::pemmet::PemmetObjectLister*>(made->get());
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->HasConsumer(), quick);
    EXPECT_EQ(broker.Subscribes().size(), quick ? 1u : 0u);
  }
  // The job names the topic "t"; the broker received it with the persistent scheme in front.
  EXPECT_EQ(broker.Subscribes()[0].topic, "persistent://t");
  // The store is required even in the slow pass, which has no consumer.
  auto noStore = newObjectLister(cx_common::Background(), job, nullptr, false, cx_logger::Logger::Nop());
  ASSERT_FALSE(noStore);
  EXPECT_EQ(noStore.error().Kind(), cx_common::ErrorKind::kInvalidArgument);
  // A lone brace is non-empty, so the incremental branch is still chosen and the failure comes
  // from its maker.
  auto badText = newObjectLister(cx_common::Background(), Job({{"IncrSrcInfo", "{"}}), store, false, cx_logger::Logger::Nop());
  ASSERT_FALSE(badText);
}

// ---- filters

struct TaskFixture {
  models::task::Task task;
  // Takes the braced field list of a test and delegates to the constructor below. The unused int
  // there keeps the two overloads apart, so a braced list cannot be ambiguous between them.
  explicit TaskFixture(nlohmann::json::initializer_list_t job) : TaskFixture(nlohmann::json(job), 0) {}
  TaskFixture(const nlohmann::json& job, int) {
    // The record has no store here: the setters keep the values and report the missing store.
    (void)task.SetId("job-f");
    (void)task.SetJobInfo(std::make_shared<models::task::JobInfo>(RawJob(job)));
  }
};

// Builds an object modified the given number of seconds after the epoch. The default key serves
// the time tests, where the key does not affect the verdict.
lister::Content At(int64_t seconds, std::string key = "k") {
  lister::Content c;
  c.Key = std::move(key);
  c.LastModified = cx_common::WallTime(std::chrono::seconds(seconds));
  return c;
}

// Covers both ends, one second inside and one second outside each. The last two cases are an empty
// span, 150 to 150, and a reversed one, 200 to 100: no time can be after the start and before the
// end of either.
TEST(TimeSpanFilterTest, StrictEnds) {
  struct Case {
    int64_t start, end, at;
    bool keep;
  };
  const std::vector<Case> cases = {{100, 200, 150, true}, {100, 200, 100, false}, {100, 200, 200, false},
                                   {100, 200, 101, true}, {100, 200, 199, true},  {100, 200, 99, false},
                                   {100, 200, 201, false}, {150, 150, 150, false}, {200, 100, 150, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.start) + ".." + std::to_string(c.end) + " @" + std::to_string(c.at));
    TaskFixture f({{"FileStartTime", c.start}, {"FileEndTime", c.end}});
    EXPECT_EQ(GetTimeSpanFilter(f.task, cx_logger::Logger::Nop())(At(c.at)), c.keep);
  }
}

TEST(TimeSpanFilterTest, ObjectsWithoutTimeAndJobsWithoutSpanAreRejected) {
  auto sink = std::make_shared<testing_support::LogSink>();
  auto log = cx_logger::NewConsoleLogger(sink);
  // The span runs from before the epoch, so the zero time would satisfy both comparisons. The
  // object without a time is therefore rejected by the explicit zero check alone, while second 5
  // passes.
  TaskFixture f({{"FileStartTime", -10}, {"FileEndTime", 4000000000LL}});
  lister::Content noTime;
  noTime.Key = "manifest-line";
  EXPECT_FALSE(GetTimeSpanFilter(f.task, log)(noTime));
  EXPECT_TRUE(GetTimeSpanFilter(f.task, log)(At(5)));
  // The counts are taken before the job without a span is tried, because its filter logs the same
  // checkTimeSpan_false line.
  EXPECT_EQ(sink->Count("checkTimeSpan_false"), 1u);
  EXPECT_EQ(sink->Count("checkTimeSpan_true"), 1u);
  // With no end time the span cannot be read, so second 5 is refused even though it lies after the
  // start.
  TaskFixture noSpan({{"FileStartTime", 1}});
  EXPECT_FALSE(GetTimeSpanFilter(noSpan.task, log)(At(5)));
}

TEST(RegexFilterTest, DecodedKeysAgainstTheRules) {
  struct Case {
    std::string rules, key;
    bool keep;
  };
  // The rules are JSON text, as the job carries them, and the keys are still encoded. In the first
  // case the key decodes to "photos/a b.jpg" and meets the anchored rule; in the second "photos/"
  // is present but not at the start, so the anchor rejects it.
  const std::vector<Case> cases = {
      {R"(["^photos/"])", "photos%2Fa+b.jpg", true},
      {R"(["^photos/"])", "docs/photos/x", false},
      {R"(["photos/"])", "docs/photos/x", true},      // unanchored: anywhere in the key
      {R"(["^photos/a b"])", "photos/a+b.jpg", true},  // "+" is a blank
      {R"(["^x$", "^photos"])", "photos", true},       // the second rule
      {R"([])", "photos", false},                        // no rules: nothing
      {R"(["^photos/"])", "photos%zz", false},           // bad escape
      {R"(["^photos/"])", "photos%2", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rules + " " + c.key);
    TaskFixture f({{"MigrationRule", c.rules}});
    auto filter = GetRegexFilter(f.task, cx_logger::Logger::Nop());
    ASSERT_TRUE(filter) << filter.error().Text();
    EXPECT_EQ((*filter)(At(1, c.key)), c.keep);
  }
}

TEST(RegexFilterTest, BadEscapesAndBadRules) {
  auto sink = std::make_shared<testing_support::LogSink>();
  // A rule that matches anything leaves the failed decoding as the one possible reason for the
  // rejection below.
  TaskFixture f({{"MigrationRule", R"([".*"])"}});
  auto filter = GetRegexFilter(f.task, cx_logger::NewConsoleLogger(sink));
  ASSERT_TRUE(filter);
  EXPECT_FALSE((*filter)(At(1, "a%G1")));
  EXPECT_EQ(sink->Count("GetRegexFilter Decode Key Error"), 1u);
  // The log must carry the raw key, since no decoded form exists.
  EXPECT_NE(sink->Text().find("a%G1"), std::string::npos);

  // The unclosed group makes the filter's construction fail, before there is any object to judge.
  // The pattern of 5000 letters below is refused at the same point.
  TaskFixture bad({{"MigrationRule", R"(["(unclosed"])"}});
  EXPECT_FALSE(GetRegexFilter(bad.task, cx_logger::Logger::Nop()));
  TaskFixture tooLong(nlohmann::json{{"MigrationRule", nlohmann::json::array({std::string(5000, 'a')}).dump()}}, 0);
  EXPECT_FALSE(GetRegexFilter(tooLong.task, cx_logger::Logger::Nop()));
}

TEST(RegexFilterTest, CatastrophicRuleEndsWithinTheMatchLimit) {
  auto sink = std::make_shared<testing_support::LogSink>();
  TaskFixture f({{"MigrationRule", R"(["(a+)+$", "^x"])"}});
  auto filter = GetRegexFilter(f.task, cx_logger::NewConsoleLogger(sink));
  ASSERT_TRUE(filter);
  // The nested repetition can split the run of letters in a vast number of ways, and the final "!"
  // makes the end anchor fail for each of them.
  const std::string key = std::string(5000, 'a') + "!";
  auto began = std::chrono::steady_clock::now();
  // The first rule ends in an error, which counts as no match; "^x" then fails because the key
  // starts with "a", so the object is rejected.
  EXPECT_FALSE((*filter)(At(1, key)));
  auto took = std::chrono::steady_clock::now() - began;
  // Without limits this backtracks for far longer than any listing could wait; the bound is
  // generous for a sanitized build on a loaded machine.
  EXPECT_LT(took, std::chrono::seconds(5));
  // Counted before the next call, which tries the first rule again.
  EXPECT_EQ(sink->Count("regex key match error"), 1u);
  // The next rule still runs on the key.
  EXPECT_TRUE((*filter)(At(1, "x" + key)));
}

}  // namespace
}  // namespace lister::service::tasks
