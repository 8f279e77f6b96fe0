#include "lister/pkg/lister/obs/obs.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "lister/pkg/lister/listertest/source_table_testing.h"
#include "sources/s3/s3rver_peer_testing.h"
#include "testing/obs/obs.h"

namespace lister::lister::obs {
namespace {

namespace lf = ::lister::lister::listing_fixture;

struct OBSFixture : ::testing::Test {
  // The secret is a parameter so that a test can sign wrongly; the server knows only the one set
  // below. The closure keeps its own copy of `conf`, which therefore outlives this call.
  std::shared_ptr<OBSObjectLister> Make(const std::string& secret, ObsConfig conf = {}) {
    Options o;
    o.innerMode = false;
    o.tls = false;
    o.transport = std::make_shared<sources::s3::testpeer::LoopbackTransport>(standin.Port());
    // Without a pause, tests that use up the retries do not wait between tries.
    o.retry.pause = std::chrono::milliseconds(0);
    o.obsConf = [conf] { return conf; };
    auto l = NewOBSObjectLister("AKID-obs", secret, "bkt", "obs.cn-test.example.com", "", o);
    EXPECT_TRUE(l) << l.error().Text();
    return *l;
  }
  testing_obs::Server standin{{.credentials = {{"AKID-obs", "obs-secret-3kd"}}}};
  // Declared before `logger`, whose initializer uses it.
  std::shared_ptr<lf::LogSink> sink = std::make_shared<lf::LogSink>();
  cx_logger::Logger logger = cx_logger::NewConsoleLogger(sink);
};

TEST_F(OBSFixture, SourceTable) {
  const auto keys = listertest::AwkwardKeys();
  for (const auto& k : keys) standin.store().Put("bkt", k, {"data", 1600000000});
  listertest::Source s;
  s.make = [this](const std::string& secret) { return std::static_pointer_cast<FileLister>(Make(secret)); };
  // Adds a fault that answers the next `times` GET requests with status 500, for the table's retry
  // cases.
  s.failPages = [this](int times) { standin.faults().Add({"GET", times, 500, "InternalError", "injected fault"}); };
  s.secret = "obs-secret-3kd";
  s.refusal = "SignatureDoesNotMatch";
  listertest::ExpectSourceTable(s, keys, logger, *sink);
}

// The cases pin the order of the rules: flag off beats a listed bucket, an empty list takes every
// bucket, and "A" does not match "a".
TEST(ObsConfig, IsPFSBucket) {
  struct Case {
    ObsConfig conf;
    std::string bucket;
    bool want;
  } cases[] = {
      {{false, {}}, "a", false},   {{false, {"a"}}, "a", false}, {{true, {}}, "a", true},
      {{true, {}}, "anything", true}, {{true, {"a"}}, "a", true}, {{true, {"a"}}, "A", false},
      {{true, {"a"}}, "b", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.conf.IsPFSBucket(c.bucket), c.want) << c.bucket;
  }
}

// Depth first, the sub-prefixes of a page before its own objects, each batch naming its level.
TEST_F(OBSFixture, AParallelFileSystemBucketIsWalkedLevelByLevel) {
  // The root page holds the sub-prefix "x/" and the object "z"; the page of "x/" holds "x/y/" and
  // "x/1". The walk thus finishes "x/y/", then "x/", then the root.
  for (const char* k : {"x/1", "x/y/2", "z"}) standin.store().Put("bkt", k, {"d", 1600000000});
  lf::Collector got;
  ASSERT_TRUE(Make("obs-secret-3kd", {true, {"bkt"}})->List(lf::Args(logger, got.Handler(), 1000)));
  ASSERT_EQ(got.batches.size(), 3u);
  EXPECT_EQ(got.batches[0].prefix, "x/y/");
  // Keys are handed on query-escaped, so "/" reads "%2F", while the batch's prefix stays plain.
  EXPECT_EQ(got.batches[0].keys, std::vector<std::string>{"x%2Fy%2F2"});
  EXPECT_EQ(got.batches[1].prefix, "x/");
  EXPECT_EQ(got.batches[1].keys, std::vector<std::string>{"x%2F1"});
  EXPECT_EQ(got.batches[2].prefix, "");
  EXPECT_EQ(got.batches[2].keys, std::vector<std::string>{"z"});
}

TEST_F(OBSFixture, AFailedSubListingEndsTheParentWithoutItsPendingObjects) {
  // The root page carries "a" and "z" beside the sub-prefix "x/", so there are objects that could
  // wrongly be handed on when "x/" fails.
  for (const char* k : {"a", "x/1", "z"}) standin.store().Put("bkt", k, {"d", 1600000000});
  // Every request of the sub-listing fails: its whole budget.
  standin.faults().Add({.method = "GET", .times = kMaxRetry, .status = 500, .code = "InternalError",
                        .message = "injected fault", .target = "prefix=x%2F"});
  lf::Collector got;
  auto st = Make("obs-secret-3kd", {true, {}})->List(lf::Args(logger, got.Handler(), 1000));
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("injected fault"), std::string::npos) << st.error().Text();
  EXPECT_TRUE(got.batches.empty());  // "a" and "z" of the parent's page are not handed
  // One line, because only the root has a sub-listing that failed; a deeper walk would log one at
  // each level above the failure.
  EXPECT_EQ(sink->Count("sub-prefix list failed, abort parent listing"), 1u);
  // No fault is left over, which shows that the sub-listing used every one of its tries.
  EXPECT_EQ(standin.faults().Pending(), 0);
}

// Awkward directory names come back url-encoded as common prefixes and are listed below
// themselves: every key once, under its own directory's batch.
TEST_F(OBSFixture, AParallelFileSystemWalkHandsEveryAwkwardKeyOnce) {
  auto keys = listertest::AwkwardKeys();
  for (const auto& k : keys) standin.store().Put("bkt", k, {"d", 1600000000});
  lf::Collector got;
  ASSERT_TRUE(Make("obs-secret-3kd", {true, {}})->List(lf::Args(logger, got.Handler(), 1000)));
  // The walk's order is not byte order, so both sides are sorted. A key listed twice or missed
  // would make the vectors differ.
  auto listed = lf::Decoded(got.Keys());
  std::sort(listed.begin(), listed.end());
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(listed, keys);
  for (const auto& b : got.batches) {
    for (const auto& k : lf::Decoded(b.keys)) {
      // The rest of a key after its batch's prefix must hold no "/": "x/1" fits under "x/", but
      // "x/y/2" belongs to "x/y/".
      EXPECT_TRUE(k.starts_with(b.prefix) && k.find('/', b.prefix.size()) == std::string::npos) << b.prefix << " " << k;
    }
  }
}

TEST(NewOBSObjectLister, NeedsARegionOrAnEndpoint) {
  auto none = NewOBSObjectLister("ak", "sk", "bkt", "", "");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "invalid argument: neither region nor endpoint provided");
  // The endpoint takes part only in that check; the client's endpoint is the region.
  auto made = NewOBSObjectLister("ak", "sk", "bkt", "obs.cn-north-4.myhuaweicloud.com", "ignored.example.com");
  ASSERT_TRUE(made) << made.error().Text();
  // The region has no scheme, so "https" comes from the default of Options::tls.
  EXPECT_EQ((*made)->svc().ObjectURL("bkt", ""), "https://bkt.obs.cn-north-4.myhuaweicloud.com/");
  auto bad = NewOBSObjectLister("ak", "sk", "bkt", "", "obs.example.com");
  ASSERT_FALSE(bad);
}

}  // namespace
}  // namespace lister::lister::obs
