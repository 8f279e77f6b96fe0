#include "lister/pkg/lister/aws/aws.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <latch>
#include <set>
#include <thread>

#include "framework/fennic/curl_transport.h"
#include "lister/pkg/lister/aws/listing_fixture_testing.h"
#include "sources/s3/s3rver_peer_testing.h"

namespace lister::lister::aws {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using listing_fixture::Collector;
using listing_fixture::ListingStandIn;
using listing_fixture::LogSink;
using listing_fixture::Page;

struct Fixture : ::testing::Test {
  std::shared_ptr<LogSink> sink = std::make_shared<LogSink>();
  cx_logger::Logger logger = cx_logger::NewConsoleLogger(sink);
  Collector got;

  std::shared_ptr<S3ObjectLister> Lister(const std::string& hostPort, std::string key = "AK") {
    S3ListerOptions o;
    o.innerMode = false;
    o.endpoint = hostPort;
    o.tls = false;
    o.pathStyle = true;
    o.retry.pause = std::chrono::milliseconds(0);
    o.transport = fennic::NewCurlTransport();
    auto l = NewS3ObjectLister(key, "secret-key", "bkt", "us-east-1", std::move(o));
    EXPECT_TRUE(l);
    return *l;
  }
};

// ---- against s3rver ---------------------------------------------------------------------------

class AwsS3rverTest : public Fixture {
 protected:
  void SetUp() override { ASSERT_EQ(server.error(), ""); }

  sources::s3::Config PeerConfig() const {
    sources::s3::Config cfg;
    cfg.credentials = {sources::s3::testpeer::kS3rverKey, sources::s3::testpeer::kS3rverSecret, ""};
    cfg.tls = false;
    cfg.pathStyle = true;
    cfg.endpoint = server.hostPort();
    return cfg;
  }
  // Puts every key into "bkt" from four tasks; the number of puts that failed.
  static int Fill(const sources::s3::Client& client, const std::vector<std::string>& keys) {
    std::vector<std::thread> fill;
    std::atomic<int> failures{0};
    for (size_t t = 0; t < 4; ++t) {
      fill.emplace_back([&, t] {
        for (size_t i = t; i < keys.size(); i += 4) {
          if (!client.PutObject(cx_common::Background(), "bkt", keys[i], "x")) ++failures;
        }
      });
    }
    for (auto& th : fill) th.join();
    return failures.load();
  }
  // The keys of "bkt" as the server itself lists them, page by page, each page asked from the
  // last key of the one before; empty when a page is refused.
  static std::vector<std::string> Served(const sources::s3::Client& client) {
    std::vector<std::string> served;
    std::string m;
    for (;;) {
      sources::s3::ListObjectsInput in;
      in.bucket = "bkt";
      in.marker = m;
      auto p = client.ListObjects(cx_common::Background(), in);
      if (!p) {
        ADD_FAILURE() << p.error().Text();
        return {};
      }
      for (const auto& o : p->Contents) served.push_back(o.Key);
      if (!p->IsTruncated.value_or(false) || p->Contents.empty()) return served;
      m = p->Contents.back().Key;
    }
  }

  sources::s3::testpeer::S3rver server;
};

TEST_F(AwsS3rverTest, TwoThousandKeysInBatchesOfSixHundred) {
  const sources::s3::Client client(PeerConfig());
  auto ctx = cx_common::Background();
  ASSERT_TRUE(client.CreateBucket(ctx, "bkt"));

  // Plain keys, and keys with blanks, "+", "%" and non-ASCII bytes inside the pages.
  std::vector<std::string> keys;
  for (int i = 0; i < 1990; ++i) {
    char k[32];
    std::snprintf(k, sizeof k, "k/%04d", i);
    keys.emplace_back(k);
  }
  for (const char* odd : {"k/0100 a b", "k/0200+plus", "k/0300%25pct", "k/0400%zz", "k/0500 \xC3\xBC\xE2\x82\xAC",
                          "k/0600 +%", "k/1100 x", "k/1200+y", "k/1300%z", "k/1400\xE6\x97\xA5"}) {
    keys.emplace_back(odd);
  }
  ASSERT_EQ(Fill(client, keys), 0);
  std::sort(keys.begin(), keys.end());

  // What the server itself lists, page by page, as the reference.
  const std::vector<std::string> served = Served(client);
  // The server keeps its own order (not byte order); what counts is that it holds every key.
  std::vector<std::string> sortedServed = served;
  std::sort(sortedServed.begin(), sortedServed.end());
  ASSERT_EQ(sortedServed, keys);

  auto l = Lister(server.hostPort(), sources::s3::testpeer::kS3rverKey);
  ASSERT_TRUE(l->List(listing_fixture::Args(logger, got.Handler(), 600)));
  ASSERT_EQ(got.batches.size(), 4u);
  std::vector<size_t> sizes;
  std::vector<std::string> markers;
  for (const auto& b : got.batches) {
    sizes.push_back(b.keys.size());
    markers.push_back(b.marker);
  }
  EXPECT_THAT(sizes, ElementsAre(600, 600, 600, 200));
  // Each batch's last key, query-encoded as keys are, also where a batch ends inside a page.
  auto at = [&](size_t i) { return sources::s3::QueryEscape(served[i]); };
  EXPECT_THAT(markers, ElementsAre(at(599), at(1199), at(1799), at(1999)));
  EXPECT_EQ(listing_fixture::Decoded(got.Keys()), served);
  EXPECT_EQ(got.objects.front()->Size, 1);
  EXPECT_NE(got.objects.front()->LastModified, cx_common::WallTime{});

  // Resuming from a batch's marker lists exactly what follows that batch, in the server's order.
  Collector again;
  ASSERT_TRUE(l->List(listing_fixture::Args(logger, again.Handler(), 600, got.batches[1].marker)));
  EXPECT_EQ(listing_fixture::Decoded(again.Keys()), std::vector<std::string>(served.begin() + 1200, served.end()));
}

// s3rver pages by walking its directories, each in the order of its file names, which end in a
// suffix of its own: "k/0999 a" ("0999 a.<suffix>") comes before "k/0999" ("0999.<suffix>"). A
// first page that ends with "k/0999" has the second, asked from that key, list "k/0999 a" again.
TEST_F(AwsS3rverTest, AKeyTheServerListsAgainOnTheNextPageIsHandedOnOnce) {
  const sources::s3::Client client(PeerConfig());
  auto ctx = cx_common::Background();
  ASSERT_TRUE(client.CreateBucket(ctx, "bkt"));
  std::vector<std::string> keys;
  for (int i = 1; i < 1100; ++i) {
    char k[32];
    std::snprintf(k, sizeof k, "k/%04d", i);
    if (i == 999) keys.emplace_back("k/0999 a");
    keys.emplace_back(k);
  }
  ASSERT_EQ(Fill(client, keys), 0);

  const std::vector<std::string> served = Served(client);
  std::vector<std::string> once;
  std::set<std::string> seen;
  for (const auto& k : served) {
    if (seen.insert(k).second) once.push_back(k);
  }
  const size_t repeats = served.size() - once.size();
  ASSERT_EQ(served.size(), keys.size() + 1);
  EXPECT_EQ(served[999], "k/0999");
  EXPECT_EQ(served[1000], "k/0999 a");  // listed again
  ASSERT_EQ(repeats, 1u);

  auto l = Lister(server.hostPort(), sources::s3::testpeer::kS3rverKey);
  ASSERT_TRUE(l->List(listing_fixture::Args(logger, got.Handler(), 600)));
  EXPECT_EQ(listing_fixture::Decoded(got.Keys()), once);
  int64_t counted = 0;
  for (const auto& b : got.batches) counted += b.num;
  EXPECT_EQ(counted, static_cast<int64_t>(keys.size()));  // the files the source holds
  EXPECT_EQ(sink->Count("skipped a key listed again"), 1u);
  EXPECT_THAT(sink->Text(), HasSubstr("\"skipped\":" + std::to_string(repeats)));
}

TEST_F(AwsS3rverTest, RefusedCredentialsSpendTheBudget) {
  auto l = Lister(server.hostPort(), "UNKNOWN-KEY");
  auto st = l->List(listing_fixture::Args(logger, got.Handler()));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().PeerStatus(), 403);
  EXPECT_THAT(st.error().Text(), HasSubstr("InvalidAccessKeyId"));
  EXPECT_EQ(sink->Count("failed to list objects"), static_cast<size_t>(kMaxRetry));
  EXPECT_EQ(sink->Count("max retry limit reached"), 1u);
  EXPECT_THAT(sink->Text(), ::testing::Not(HasSubstr("secret-key")));
  EXPECT_TRUE(got.batches.empty());
}

// ---- against a scripted stand-in --------------------------------------------------------------

TEST_F(Fixture, TruncatedPageWithoutNextMarkerContinuesFromDecodedLastKey) {
  ListingStandIn s([](const httplib::Request&, int n) -> listing_fixture::Answer {
    if (n == 0) return {200, Page({"a+b", "c%20d%2B"}, "true", "")};
    return {200, Page({"e"}, "false", "c%20d%2B")};
  });
  ASSERT_TRUE(Lister(s.hostPort())->List(listing_fixture::Args(logger, got.Handler(), 2)));
  EXPECT_THAT(s.Markers(), ElementsAre("", "c d+"));
  ASSERT_EQ(got.batches.size(), 2u);
  EXPECT_THAT(got.batches[0].keys, ElementsAre("a+b", "c+d%2B"));  // handed on in the one encoded form
  EXPECT_EQ(got.batches[0].marker, "c+d%2B");
  EXPECT_EQ(got.batches[1].marker, "e");
  EXPECT_THAT(s.Paths(), ElementsAre("/bkt", "/bkt"));
}

TEST_F(Fixture, NextMarkerWinsOverLastKeyAndResumeMarkersAreDecoded) {
  ListingStandIn s([](const httplib::Request&, int n) -> listing_fixture::Answer {
    if (n == 0) return {200, Page({"x1"}, "true", "a%20b", "n%21ext")};
    return {200, Page({}, "false", "n%21ext")};
  });
  ASSERT_TRUE(Lister(s.hostPort())->List(listing_fixture::Args(logger, got.Handler(), 10, "a%20b")));
  // The stored marker goes out as the key it stands for.
  EXPECT_THAT(s.Markers(), ElementsAre("a b", "n!ext"));
  ASSERT_EQ(got.batches.size(), 1u);
  EXPECT_EQ(got.batches[0].marker, "x1") << "a batch resumes after its last key, not after the page's next marker";
}

TEST_F(Fixture, EndsWithAnErrorWhereThePageCannotBeFollowed) {
  struct Case {
    const char* name;
    std::string body;
    std::string error;  // prefix of the returned error
    size_t batches;     // handed over before the end
  } cases[] = {
      // A page that says it is encoded and does not decode is not read at all.
      {"bad escape in last key", Page({"ok", "bad%zz"}, "true"), "invalid URL escape \"%zz\"", 0},
      {"bad escape in NextMarker", Page({"ok"}, "true", "", "q%4"), "invalid URL escape \"%4\"", 0},
      {"absent IsTruncated", Page({"ok"}, nullptr), "page.IsTruncated is nil, {Name: \"bkt\"", 1},
      {"truncated without any position", Page({}, "true"), "truncated page without NextMarker", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Collector mine;
    ListingStandIn s([&](const httplib::Request&, int) { return listing_fixture::Answer{200, c.body}; });
    auto st = Lister(s.hostPort())->List(listing_fixture::Args(logger, mine.Handler(), 1));
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().Text(), StartsWith(c.error));
    EXPECT_EQ(mine.batches.size(), c.batches);
    EXPECT_EQ(s.Markers().size(), 1u);
  }
  EXPECT_EQ(sink->Count("page.IsTruncated is nil"), 1u);
}

TEST_F(Fixture, FourteenFailuresThenAGoodPageRestoreTheBudget) {
  // 14 failures, a good truncated page, 14 failures again, the last page: 28 failures in all,
  // more than one budget, so the listing succeeds only if the good page restored it.
  ListingStandIn s([](const httplib::Request&, int n) -> listing_fixture::Answer {
    if (n < 14) return {500, "<Error><Code>InternalError</Code><Message>boom</Message></Error>"};
    if (n == 14) return {200, Page({"a"}, "true")};
    if (n < 29) return {503, ""};
    return {200, Page({"b"}, "false", "a")};
  });
  ASSERT_TRUE(Lister(s.hostPort())->List(listing_fixture::Args(logger, got.Handler(), 1)));
  EXPECT_EQ(s.Markers().size(), 30u);
  EXPECT_EQ(got.Keys(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(sink->Count("failed to list objects"), 28u);
  EXPECT_EQ(sink->Count("max retry limit reached"), 0u);

  // Fifteen in a row end it with the last error.
  ListingStandIn always([](const httplib::Request&, int n) -> listing_fixture::Answer {
    return {500, "<Error><Code>InternalError</Code><Message>try " + std::to_string(n) + "</Message></Error>"};
  });
  auto st = Lister(always.hostPort())->List(listing_fixture::Args(logger, got.Handler(), 1));
  ASSERT_FALSE(st);
  EXPECT_EQ(always.Markers().size(), static_cast<size_t>(kMaxRetry));
  EXPECT_EQ(st.error().Text(), "InternalError: try 14, status code: 500");
  EXPECT_EQ(sink->Count("max retry limit reached"), 1u);
}

TEST_F(Fixture, FailedPassesPauseOnTheClock) {
  auto clock = std::make_shared<cx_common::FakeClock>();
  ListingStandIn s([](const httplib::Request&, int n) -> listing_fixture::Answer {
    if (n == 0) return {500, ""};
    return {200, Page({}, "false")};
  });
  S3ListerOptions o;
  o.innerMode = false;
  o.endpoint = s.hostPort();
  o.tls = false;
  o.pathStyle = true;
  o.retry.clock = clock;  // the default 2 s pause, on a clock the test moves
  auto l = *NewS3ObjectLister("AK", "SK", "bkt", "", std::move(o));
  cx_common::Status st = cx_common::Fail("not run");
  std::thread run([&] { st = l->List(listing_fixture::Args(logger, got.Handler())); });
  ASSERT_TRUE(clock->WaitForSleepers(1));
  EXPECT_EQ(s.Markers().size(), 1u);  // no second request before the pause has passed
  clock->Advance(std::chrono::milliseconds(1999));
  EXPECT_EQ(s.Markers().size(), 1u);
  clock->Advance(std::chrono::milliseconds(1));
  run.join();
  EXPECT_TRUE(st);
  EXPECT_EQ(s.Markers().size(), 2u);
}

TEST_F(Fixture, CancellationDuringARequest) {
  std::latch arrived(1);
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  ListingStandIn s([&](const httplib::Request&, int) -> listing_fixture::Answer {
    arrived.count_down();
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(20), [&] { return release; });
    return {200, Page({"late"}, "false")};
  });
  auto [ctx, cancel] = cx_common::WithCancel(cx_common::Background());
  auto l = Lister(s.hostPort());
  cx_common::Status st;
  std::thread run([&, c = ctx] { st = l->List(listing_fixture::Args(logger, got.Handler(), 10, "", c)); });
  arrived.wait();
  cancel();
  run.join();
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Kind(), cx_common::ErrorKind::kCancelled);
  EXPECT_EQ(sink->Count("failed to list objects"), 1u);
  EXPECT_EQ(sink->Count("listing objects canceled"), 1u);
  EXPECT_TRUE(got.batches.empty());
  EXPECT_EQ(s.Markers().size(), 1u);
}

TEST_F(Fixture, EmptyRangeAndMissingPageMarker) {
  ListingStandIn empty([](const httplib::Request&, int) { return listing_fixture::Answer{200, Page({}, "false")}; });
  ASSERT_TRUE(Lister(empty.hostPort())->List(listing_fixture::Args(logger, got.Handler())));
  EXPECT_TRUE(got.batches.empty());
  EXPECT_EQ(sink->Count("listing objects finished"), 1u);

  ListingStandIn noMarker([](const httplib::Request&, int) {
    return listing_fixture::Answer{200, Page({"a", "b", "c"}, "false", nullptr)};
  });
  ASSERT_TRUE(Lister(noMarker.hostPort())->List(listing_fixture::Args(logger, got.Handler(), 2)));
  ASSERT_EQ(got.batches.size(), 2u);
  // A batch resumes after its last key: a page without its Marker element needs none.
  EXPECT_EQ(got.batches[0].marker, "b");
  EXPECT_EQ(got.batches[1].marker, "c");
}

TEST_F(Fixture, FilteredObjectsFillBatchesAsSkips) {
  ListingStandIn s([](const httplib::Request&, int) {
    return listing_fixture::Answer{200, Page({"a", "b", "c", "d", "e", "f"}, "false", "m")};
  });
  auto args = listing_fixture::Args(logger, got.Handler(), 2);
  args.filters = {[](const Content& c) { return c.Key == "c"; }};
  ASSERT_TRUE(Lister(s.hostPort())->List(args));
  ASSERT_EQ(got.batches.size(), 3u);
  EXPECT_EQ(got.batches[0].skip, 2);
  EXPECT_EQ(got.batches[0].num, 0);
  EXPECT_THAT(got.batches[1].keys, ElementsAre("c"));
  EXPECT_EQ(got.batches[1].skip, 2);
  EXPECT_EQ(got.batches[2].num, 0);
  EXPECT_EQ(got.batches[2].skip, 1);  // a last batch of skips only
  // Batches of skips resume after the last key they turned away.
  EXPECT_EQ(got.batches[0].marker, "b");
  EXPECT_EQ(got.batches[2].marker, "f");
}

TEST_F(AwsS3rverTest, AwkwardKeysAtPageBoundariesListedOnceAndResumedFromEveryMarker) {
  const sources::s3::Client client(PeerConfig());
  auto ctx = cx_common::Background();
  ASSERT_TRUE(client.CreateBucket(ctx, "bkt"));
  const std::vector<std::string> keys = listing_fixture::BoundaryKeys();
  ASSERT_EQ(Fill(client, keys), 0);
  // s3rver ignores the encoding the listing asks for: its pages carry plain keys and say so by
  // naming no encoding.
  sources::s3::ListObjectsInput in;
  in.bucket = "bkt";
  in.encodingType = "url";
  auto first = client.ListObjects(ctx, in);
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->EncodingType);
  ASSERT_EQ(first->Contents.size(), 1000u);
  EXPECT_EQ(first->Contents.back().Key, keys[999]);

  auto l = Lister(server.hostPort(), sources::s3::testpeer::kS3rverKey);
  listing_fixture::ExpectEveryKeyOnce(*l, keys, logger);
}

TEST_F(Fixture, BucketNamesThatWouldMoveTheRequestAreRefusedBeforeAnyConnection) {
  ListingStandIn s([](const httplib::Request&, int) { return listing_fixture::Answer{200, Page({}, "false")}; });
  const std::string here = s.hostPort();
  for (const std::string& bucket : {std::string("127.0.0.1:1/x#"), here + "/x#", here + "?a=", "u@" + here,
                                    std::string("a..b"), std::string(".a"), std::string("a."), std::string("")}) {
    SCOPED_TRACE(bucket);
    S3ListerOptions o;
    o.innerMode = false;
    o.tls = false;
    o.endpoint = here;  // virtual-host style: the bucket goes in front of the host
    auto l = NewS3ObjectLister("AK", "SK", bucket, "us-east-1", std::move(o));
    ASSERT_FALSE(l);
    EXPECT_THAT(l.error().Text(), StartsWith("invalid bucket name"));

    // The client itself refuses to build the URL.
    sources::s3::Config cfg;
    cfg.tls = false;
    cfg.endpoint = here;
    const sources::s3::Client client(cfg);
    sources::s3::ListObjectsInput in;
    in.bucket = bucket.empty() ? "a..b" : bucket;
    auto page = client.ListObjects(cx_common::Background(), in);
    ASSERT_FALSE(page);
    EXPECT_THAT(page.error().Text(), StartsWith("invalid bucket name"));
  }
  EXPECT_TRUE(s.Markers().empty());
}

TEST(NewS3ObjectLister, DottedBucketGoesPathStyleOverHttps) {
  auto l = NewS3ObjectLister("AK", "SK", "logs.example.com", "eu-central-1");
  ASSERT_TRUE(l) << l.error().Text();
  EXPECT_EQ((*l)->svc().ObjectURL("logs.example.com", ""), "https://s3.eu-central-1.amazonaws.com/logs.example.com");
  EXPECT_EQ((*l)->svc().ObjectURL("logs.example.com", "a b"),
            "https://s3.eu-central-1.amazonaws.com/logs.example.com/a%20b");
  // Without dots, or over plain http, the bucket stays in the host.
  EXPECT_EQ((*l)->svc().ObjectURL("logs", ""), "https://logs.s3.eu-central-1.amazonaws.com/");
  S3ListerOptions plain;
  plain.tls = false;
  auto h = NewS3ObjectLister("AK", "SK", "logs.example.com", "eu-central-1", std::move(plain));
  ASSERT_TRUE(h);
  EXPECT_EQ((*h)->svc().ObjectURL("logs.example.com", ""), "http://logs.example.com.s3.eu-central-1.amazonaws.com/");
}

TEST(NewS3ObjectLister, DefaultEndpointOverHttps) {
  auto l = NewS3ObjectLister("AK", "SK", "b", "eu-central-1");
  ASSERT_TRUE(l);
  EXPECT_EQ((*l)->svc().ObjectURL("b", ""), "https://b.s3.eu-central-1.amazonaws.com/");
  EXPECT_EQ((*l)->Region(), "eu-central-1");
}

}  // namespace
}  // namespace lister::lister::aws
