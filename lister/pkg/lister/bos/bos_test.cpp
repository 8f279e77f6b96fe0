#include "lister/pkg/lister/bos/bos.h"

#include <gtest/gtest.h>

#include "lister/pkg/lister/listertest/source_table_testing.h"
#include "sources/s3/s3rver_peer_testing.h"
#include "testing/bos/bos.h"

namespace lister::lister::bos {
namespace {

namespace lf = ::lister::lister::listing_fixture;

struct BOSFixture : ::testing::Test {
  // The secret is a parameter so that a test can also build a lister whose signature the server
  // refuses. The endpoint carries no scheme, which is what lets o.tls = false take effect, and the
  // zero pause keeps retries from slowing the tests.
  std::shared_ptr<BOSObjectLister> Make(const std::string& secret) {
    Options o;
    o.innerMode = false;
    o.tls = false;
    o.transport = std::make_shared<sources::s3::testpeer::LoopbackTransport>(standin.Port());
    o.retry.pause = std::chrono::milliseconds(0);
    auto l = NewBOSObjectLister("AKID-bos", secret, "bkt", "BJ", "bj.bcebos.com", o);
    EXPECT_TRUE(l) << l.error().Text();
    return *l;
  }
  testing_bos::Server standin{{.credentials = {{"AKID-bos", "bos-secret-7hq"}}}};
  // Declared before logger, whose initializer uses it; members are initialized in declaration
  // order.
  std::shared_ptr<lf::LogSink> sink = std::make_shared<lf::LogSink>();
  cx_logger::Logger logger = cx_logger::NewConsoleLogger(sink);
};

TEST_F(BOSFixture, SourceTable) {
  const auto keys = listertest::AwkwardKeys();
  for (const auto& k : keys) standin.store().Put("bkt", k, {"data", 1600000000});
  listertest::Source s;
  s.make = [this](const std::string& secret) { return std::static_pointer_cast<FileLister>(Make(secret)); };
  // Queues a 500 answer for the given number of GET requests, so the shared table can exercise
  // retries and their exhaustion.
  s.failPages = [this](int times) { standin.faults().Add({"GET", times, 500, "InternalError", "injected fault"}); };
  s.secret = "bos-secret-7hq";
  s.refusal = "SignatureDoesNotMatch";
  listertest::ExpectSourceTable(s, keys, logger, *sink);
}

TEST_F(BOSFixture, AnUnreadableTimeListsTheObjectWithTheListingTimeAndOneWarning) {
  standin.store().Put("bkt", "a", {.data = "x", .mtime = 1600000000});
  // "yesterday" is no RFC 3339 time, so this object takes the fallback in ToPage, while "a" keeps
  // its real time.
  standin.store().Put("bkt", "b", {.data = "xy", .mtime = 0, .listedTime = "yesterday"});
  lf::Collector got;
  // Taken before the listing starts: Make sets no clock, so the fallback time comes from the
  // system clock and cannot be earlier unless that clock is set back.
  const auto before = std::chrono::system_clock::now();
  ASSERT_TRUE(Make("bos-secret-7hq")->List(lf::Args(logger, got.Handler(), 1000)));
  ASSERT_EQ(got.objects.size(), 2u);
  EXPECT_EQ(got.objects[0]->LastModified, cx_common::WallTime(std::chrono::seconds(1600000000)));
  EXPECT_GE(got.objects[1]->LastModified, before);
  EXPECT_EQ(got.objects[1]->Size, 2);
  // Exactly one warning shows that "b" was reported and that "a" was not.
  EXPECT_EQ(sink->Count("failed to parse object metadata"), 1u);
}

// Each row expects either a final endpoint or an error text, never both. In the "bj/../x" row the
// slash would otherwise end the host at "bj", so the region must be refused before the URL is
// built.
TEST(NewBOSObjectLister, EndpointFromTheRegion) {
  struct Case {
    std::string region, endpoint, want, error;
  } cases[] = {
      {"BJ", "", "https://bj.bcebos.com", ""},
      {"gz", "", "https://gz.bcebos.com", ""},
      {"", "https://bos.example.com", "https://bos.example.com", ""},
      {"", "", "", "invalid argument: Endpoint and Region both empty"},
      {"bj/../x", "", "", "invalid endpoint \"bj/../x\": not a host name"},
      {"", "bos.example.com/x?", "", "invalid endpoint \"bos.example.com/x?\": not a host name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.region + "|" + c.endpoint);
    auto l = NewBOSObjectLister("ak", "sk", "bkt", c.region, c.endpoint);
    if (c.error.empty()) {
      ASSERT_TRUE(l) << l.error().Text();
      EXPECT_EQ((*l)->Endpoint(), c.want);
    } else {
      ASSERT_FALSE(l);
      EXPECT_EQ(l.error().Text(), c.error);
    }
  }
}

}  // namespace
}  // namespace lister::lister::bos
