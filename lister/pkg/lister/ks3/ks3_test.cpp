#include "lister/pkg/lister/ks3/ks3.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <latch>
#include <thread>

#include "lister/pkg/lister/aws/listing_fixture_testing.h"
#include "sources/s3/s3rver_peer_testing.h"

namespace lister::lister::ks3 {
namespace {

using ::testing::StartsWith;

TEST(KS3Tables, ElevenRegionsBothWays) {
  ASSERT_EQ(region2Endpoint().size(), 11u);
  // Equal sizes, together with the round trip below, show that no two regions share an endpoint.
  ASSERT_EQ(endpoint2region().size(), 11u);
  for (const char* r : {"BEIJING", "SHANGHAI", "GUANGZHOU", "QINGDAO", "HONGKONG", "HANGZHOU", "RUSSIA", "SINGAPORE",
                        "JR_BEIJING", "JR_SHANGHAI", "GOV_BEIJING"}) {
    ASSERT_TRUE(region2Endpoint().contains(r)) << r;
    EXPECT_EQ(endpoint2region().at(region2Endpoint().at(r)), r);
  }
}

// Lookup is exact and case-sensitive: "BEIJING" is found and "beijing" is refused. The last case
// gives both values, so its endpoint is accepted although a lookup by that endpoint alone would
// fail.
TEST(NewKS3ObjectLister, RegionAndEndpointFindEachOther) {
  struct Case {
    std::string region, endpoint;
    std::string wantRegion, wantEndpoint, error;
  } cases[] = {
      {"", "", "", "", "invalid argument: neither region nor endpoint provided"},
      {"BEIJING", "", "BEIJING", "ks3-cn-beijing.ksyuncs.com", ""},
      {"beijing", "", "", "", "can not obtain endpoint: region=beijing"},
      {"", "ks3-cn-shanghai.ksyuncs.com", "SHANGHAI", "ks3-cn-shanghai.ksyuncs.com", ""},
      {"", "evil.example.com", "", "", "can not obtain region: endpoint=evil.example.com"},
      {"HONGKONG", "ks3-custom.example.com", "HONGKONG", "ks3-custom.example.com", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.region + "|" + c.endpoint);
    auto l = NewKS3ObjectLister("AK", "SK", "bkt", c.region, c.endpoint);
    if (!c.error.empty()) {
      ASSERT_FALSE(l);
      EXPECT_EQ(l.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(l) << l.error().Text();
    EXPECT_EQ((*l)->Region(), c.wantRegion);
    EXPECT_EQ((*l)->Endpoint(), c.wantEndpoint);
    // The https scheme comes from the default of Options::tls, and the bucket becomes the first
    // label of the host name.
    EXPECT_EQ((*l)->svc().ObjectURL("bkt", ""), "https://bkt." + c.wantEndpoint + "/");
  }
}

struct KS3Fixture : ::testing::Test {
  std::shared_ptr<KS3ObjectLister> Make(int port) {
    Options o;
    o.innerMode = false;
    o.transport = std::make_shared<sources::s3::testpeer::LoopbackTransport>(port);
    // No pause between tries, so a test that provokes a failed pass doesn't wait.
    o.retry.pause = std::chrono::milliseconds(0);
    return *NewKS3ObjectLister("AK", "SK", "bkt", "", "ks3-cn-beijing.ksyuncs.com", o);
  }
  // Declared before the logger, whose initializer uses it: members are initialised in declaration
  // order.
  std::shared_ptr<lister::listing_fixture::LogSink> sink = std::make_shared<lister::listing_fixture::LogSink>();
  cx_logger::Logger logger = cx_logger::NewConsoleLogger(sink);
  lister::listing_fixture::Collector got;
};

// The first page says more follows, and the second carries no IsTruncated value, which must end
// the listing with an error.
TEST_F(KS3Fixture, ListsWithTheHeaderSignatureAndNamesTheMissingIsTruncated) {
  lister::listing_fixture::ListingStandIn s([](const httplib::Request&, int n) -> lister::listing_fixture::Answer {
    if (n == 0) return {200, lister::listing_fixture::Page({"a%20b"}, "true")};
    return {200, lister::listing_fixture::Page({"c"}, nullptr, "a%20b")};
  });
  auto st = Make(s.port())->List(lister::listing_fixture::Args(logger, got.Handler()));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "page.IsTruncated is nil");
  // The first request starts from an empty marker. The second resumes after the first page's key,
  // which arrives as "a%20b" and must be decoded to "a b" before it is sent back.
  EXPECT_EQ((std::vector<std::string>{"", "a b"}), s.Markers());
  const auto headers = s.Headers();
  ASSERT_EQ(headers.size(), 2u);
  auto auth = headers[0].find("Authorization");
  ASSERT_NE(auth, headers[0].end());
  EXPECT_THAT(auth->second, StartsWith("KSS AK:"));
  EXPECT_EQ(headers[0].find("Host")->second, "bkt.ks3-cn-beijing.ksyuncs.com");
  EXPECT_TRUE(headers[0].contains("Date"));
  EXPECT_TRUE(got.batches.empty());  // the objects gathered before the error are not handed over
}

TEST_F(KS3Fixture, CancellationTakesEffectAtTheNextPass) {
  std::latch arrived(1);
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  lister::listing_fixture::ListingStandIn s([&](const httplib::Request&, int) -> lister::listing_fixture::Answer {
    arrived.count_down();
    std::unique_lock lock(mu);
    // The bound keeps a broken test from blocking forever, and the predicate covers a release that
    // comes before the wait begins.
    cv.wait_for(lock, std::chrono::seconds(20), [&] { return release; });
    return {200, lister::listing_fixture::Page({"late"}, "true")};
  });
  auto [ctx, cancel] = cx_common::WithCancel(cx_common::Background());
  auto l = Make(s.port());
  cx_common::Status st;
  std::thread run([&, c = ctx] { st = l->List(lister::listing_fixture::Args(logger, got.Handler(), 1, "", c)); });
  arrived.wait();
  cancel();
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  // Joining first makes it valid to read st, which the other thread writes.
  run.join();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Kind(), cx_common::ErrorKind::kCancelled);
  // The request was not cut off: its page was handed over before the next pass stopped.
  EXPECT_EQ(got.Keys(), std::vector<std::string>{"late"});
  // The page said more follows, so a single request shows that the cancellation stopped the
  // second.
  EXPECT_EQ(s.Markers().size(), 1u);
}

TEST_F(KS3Fixture, AHangingRequestEndsAtItsTimeOutAsAFailedPass) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  lister::listing_fixture::ListingStandIn s([&](const httplib::Request&, int n) -> lister::listing_fixture::Answer {
    if (n == 0) {
      std::unique_lock lock(mu);
      // Far longer than the 200 ms time-out and the 4 s limit checked below. If the time-out did
      // not act, List would take about 8 s and the test would fail.
      cv.wait_for(lock, std::chrono::seconds(8), [&] { return release; });
    }
    return {200, lister::listing_fixture::Page({"k"}, "false")};
  });
  Options o;
  o.innerMode = false;
  o.transport = std::make_shared<sources::s3::testpeer::LoopbackTransport>(s.port());
  o.retry.pause = std::chrono::milliseconds(0);
  o.requestTimeout = std::chrono::milliseconds(200);
  auto l = *NewKS3ObjectLister("AK", "SK", "bkt", "", "ks3-cn-beijing.ksyuncs.com", o);
  const auto start = std::chrono::steady_clock::now();
  auto st = l->List(lister::listing_fixture::Args(logger, got.Handler()));
  const auto took = std::chrono::steady_clock::now() - start;
  {
    std::lock_guard lock(mu);
    release = true;
  }
  // Wakes the handler of the abandoned first request, so it doesn't sit out the rest of its 8 s.
  cv.notify_all();
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_LT(took, std::chrono::seconds(4));
  // One failed pass is logged, and the next try succeeds: two requests in all, the second answered
  // at once.
  EXPECT_EQ(sink->Count("failed to list objects"), 1u);
  EXPECT_EQ(got.Keys(), std::vector<std::string>{"k"});
  EXPECT_EQ(s.Markers().size(), 2u);
}

}  // namespace
}  // namespace lister::lister::ks3
