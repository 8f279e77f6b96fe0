#include "lister/pkg/lister/ufile/ufile.h"

#include <gtest/gtest.h>

#include "lister/pkg/lister/listertest/source_table_testing.h"
#include "sources/s3/s3rver_peer_testing.h"
#include "testing/ufile/ufile.h"

namespace lister::lister::ufile {
namespace {

namespace lf = ::lister::lister::listing_fixture;

struct UFileFixture : ::testing::Test {
  std::shared_ptr<UFileObjectLister> Make(const std::string& secret, std::string bucket = "bkt",
                                          std::string region = "cn-bj.ufileos.com") {
    Options o;
    o.innerMode = false;
    o.tls = false;
    o.transport = std::make_shared<sources::s3::testpeer::LoopbackTransport>(standin.Port());
    o.retry.pause = std::chrono::milliseconds(0);
    Config cfg{"pub-ufile", secret, bucket, region, "", false};
    return std::make_shared<UFileObjectLister>("pub-ufile", secret, bucket, region, cfg, o);
  }
  testing_ufile::Server standin{{.credentials = {{"pub-ufile", "ufile-private-5tw"}}}};
  std::shared_ptr<lf::LogSink> sink = std::make_shared<lf::LogSink>();
  cx_logger::Logger logger = cx_logger::NewConsoleLogger(sink);
};

TEST_F(UFileFixture, SourceTable) {
  const auto keys = listertest::AwkwardKeys();
  for (const auto& k : keys) standin.store().Put("bkt", k, {"data", 1600000000});
  listertest::Source s;
  s.make = [this](const std::string& secret) { return std::static_pointer_cast<FileLister>(Make(secret)); };
  s.failPages = [this](int times) { standin.faults().Add({"GET", times, 500, "-1", "injected fault"}); };
  s.secret = "ufile-private-5tw";
  s.refusal = "signature not match";
  listertest::ExpectSourceTable(s, keys, logger, *sink);
}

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

// The lister builds whatever it is given; the client it makes at each List refuses an empty
// bucket or file host.
TEST_F(UFileFixture, AnEmptyBucketOrFileHostFailsEveryListing) {
  for (auto [bucket, region] : {std::pair<std::string, std::string>{"  ", "cn-bj.ufileos.com"}, {"bkt", " "}}) {
    lf::Collector got;
    auto st = Make("ufile-private-5tw", bucket, region)->List(lf::Args(logger, got.Handler(), 1000));
    ASSERT_FALSE(st);
    EXPECT_TRUE(got.batches.empty());
  }
  EXPECT_EQ(sink->Count("failed to initiate client"), 2u);
  EXPECT_EQ(standin.RequestCount(), 0u);
}

}  // namespace
}  // namespace lister::lister::ufile
