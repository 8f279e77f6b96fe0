#include "lister/pkg/lister/ufile/ufile.h"

#include <gtest/gtest.h>

#include "lister/pkg/lister/listertest/source_table_testing.h"
#include "sources/s3/s3rver_peer_testing.h"
#include "testing/ufile/ufile.h"

namespace lister::lister::ufile {
namespace {

namespace lf = ::lister::lister::listing_fixture;

struct UFileFixture : ::testing::Test {
  // The region doubles as the file host in the configuration, as it does for a job. The secret is
  // a parameter so that a test can choose what the requests are signed with.
  std::shared_ptr<UFileObjectLister> Make(const std::string& secret, std::string bucket = "bkt",
                                          std::string region = "cn-bj.ufileos.com") {
    Options o;
    o.innerMode = false;
    // The default region has no scheme, so this flag is what selects plain http.
    o.tls = false;
    o.transport = std::make_shared<sources::s3::testpeer::LoopbackTransport>(standin.Port());
    // Without a pause the retries after injected faults cost no waiting time.
    o.retry.pause = std::chrono::milliseconds(0);
    Config cfg{"pub-ufile", secret, bucket, region, "", false};
    return std::make_shared<UFileObjectLister>("pub-ufile", secret, bucket, region, cfg, o);
  }
  testing_ufile::Server standin{{.credentials = {{"pub-ufile", "ufile-private-5tw"}}}};
  // Must stay declared before logger, which is initialized from it.
  std::shared_ptr<lf::LogSink> sink = std::make_shared<lf::LogSink>();
  cx_logger::Logger logger = cx_logger::NewConsoleLogger(sink);
};

// Puts awkward keys through the listing checks shared between sources, which cover escaping on the
// way out and parsing on the way back.
TEST_F(UFileFixture, SourceTable) {
  const auto keys = listertest::AwkwardKeys();
  for (const auto& k : keys) standin.store().Put("bkt", k, {"data", 1600000000});
  listertest::Source s;
  s.make = [this](const std::string& secret) { return std::static_pointer_cast<FileLister>(Make(secret)); };
  // A 500 lies outside 2xx, so ListObjects turns such an answer into an error and the paged
  // listing's retry policy comes into play.
  s.failPages = [this](int times) { standin.faults().Add({"GET", times, 500, "-1", "injected fault"}); };
  s.secret = "ufile-private-5tw";
  s.refusal = "signature not match";
  listertest::ExpectSourceTable(s, keys, logger, *sink);
}

// Object a has three bytes of data and lists as size 3. For b, Decimal stops at the 'k' of "12kB"
// and yields nothing, so ToPage warns once and puts 0 in its place.
TEST_F(UFileFixture, ASizeThatIsNoNumberListsTheObjectWithSizeZeroAndOneWarning) {
  standin.store().Put("bkt", "a", {.data = "abc", .mtime = 1600000000});
  standin.store().Put("bkt", "b", {.data = "x", .mtime = 1600000001, .listedSize = "12kB"});
  lf::Collector got;
  ASSERT_TRUE(Make("ufile-private-5tw")->List(lf::Args(logger, got.Handler(), 1000)));
  ASSERT_EQ(got.objects.size(), 2u);
  EXPECT_EQ(got.objects[0]->Size, 3);
  EXPECT_EQ(got.objects[0]->LastModified, cx_common::WallTime(std::chrono::seconds(1600000000)));
  EXPECT_EQ(got.objects[1]->Size, 0);
  EXPECT_EQ(sink->Count("failed to parse object metadata"), 1u);
}

// A time beyond what a listing holds (some 292 years either side of 1970) lists the object
// without a time and with a warning; the times around it stand as listed.
TEST_F(UFileFixture, ATimeOutOfRangeListsTheObjectWithoutATimeAndOneWarning) {
  // Signed 64-bit nanoseconds end near 9223372036 seconds, so 9300000000 lies just outside on
  // either side. INT64_MAX would overflow a careless conversion to a finer unit, and -1 shows that
  // a time before 1970 is still valid.
  const int64_t times[] = {1600000000, 9300000000, -9300000000, INT64_MAX, -1};
  for (size_t i = 0; i < std::size(times); ++i) {
    standin.store().Put("bkt", std::string(1, static_cast<char>('a' + i)), {.data = "x", .mtime = times[i]});
  }
  lf::Collector got;
  ASSERT_TRUE(Make("ufile-private-5tw")->List(lf::Args(logger, got.Handler(), 1000)));
  ASSERT_EQ(got.objects.size(), std::size(times));
  // An object listed without a time reaches the handler with a default WallTime.
  const cx_common::WallTime none{};
  const cx_common::WallTime want[] = {cx_common::WallTime(std::chrono::seconds(1600000000)), none, none, none,
                                      cx_common::WallTime(std::chrono::seconds(-1))};
  for (size_t i = 0; i < std::size(times); ++i) {
    SCOPED_TRACE(times[i]);
    EXPECT_EQ(got.objects[i]->LastModified, want[i]);
    EXPECT_EQ(got.objects[i]->Size, 1);
  }
  // One warning for each of the three times out of range; the next count checks that they name the
  // range as the cause.
  EXPECT_EQ(sink->Count("failed to parse object metadata"), 3u);
  EXPECT_EQ(sink->Count("outside the times held"), 3u);
}

// The lister builds whatever it is given; the client it makes at each List refuses an empty
// bucket or file host.
TEST_F(UFileFixture, AnEmptyBucketOrFileHostFailsEveryListing) {
  // The blanks are trimmed to nothing, so both pairs count as empty.
  for (auto [bucket, region] : {std::pair<std::string, std::string>{"  ", "cn-bj.ufileos.com"}, {"bkt", " "}}) {
    lf::Collector got;
    auto st = Make("ufile-private-5tw", bucket, region)->List(lf::Args(logger, got.Handler(), 1000));
    ASSERT_FALSE(st);
    EXPECT_TRUE(got.batches.empty());
  }
  // One message per lister shows that the refusal is not retried, and the request count of zero
  // that it happens before anything is sent.
  EXPECT_EQ(sink->Count("failed to initiate client"), 2u);
  EXPECT_EQ(standin.RequestCount(), 0u);
}

}  // namespace
}  // namespace lister::lister::ufile
