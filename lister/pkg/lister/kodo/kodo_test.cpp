/*
 * Tests both Kodo listers, from the choice of host, bucket and region at creation to whole
 * listings over loopback servers. The S3 lister runs against scripted pages and against s3rver,
 * through a transport that leads its requests to a local port. The CDN lister is pointed at the
 * peer by the addresses in its options instead. The conversion of a single item is tested directly
 * at the limits of its put time. A Collector gathers what each listing hands on, and the peer
 * records the markers, headers and paths it was sent.
 */
#include "lister/pkg/lister/kodo/kodo.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "framework/fennic/curl_transport.h"
#include "lister/pkg/lister/aws/listing_fixture_testing.h"
#include "sources/s3/s3rver_peer_testing.h"

namespace lister::lister::kodo {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

// Options set by hand, so that the tests do not rest on the configuration the default argument
// reads. A null transport is enough for tests that only create a lister and send nothing.
Options Outer(fennic::TransportPtr t = nullptr) {
  Options o;
  o.innerMode = false;
  o.transport = std::move(t);
  o.retry.pause = std::chrono::milliseconds(0);
  return o;
}

TEST(NewKODOS3Lister, EndpointAndZone) {
  struct Case {
    std::string region, endpoint;
    std::string host, virtualBucket, error;
  } cases[] = {
      {"", "", "", "", "invalid argument: neither Region nor endpoint provided"},
      {"z0", "", "s3-cn-east-1.qiniucs.com", "bkt", ""},
      {"as0", "", "s3-ap-southeast-1.qiniucs.com", "bkt", ""},
      {"z9", "", "", "", "invalid kodo area"},
      {"z0", "http://vb.s3.example.com:9000/x", "s3.example.com:9000", "vb", ""},
      {"", "other.kodo.test", "kodo.test", "other", ""},
      {"", "nodots", "", "", "invalid S3 Domain"},
      {"", ".x.com", "", "", "invalid S3 Domain"},
      {"", "vb.", "", "", "can not obtain endpoint by Region"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.region + "|" + c.endpoint);
    auto l = NewKODOS3Lister("AK", "SK", "bkt", c.region, c.endpoint, Outer());
    if (!c.error.empty()) {
      ASSERT_FALSE(l);
      EXPECT_EQ(l.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(l) << l.error().Text();
    EXPECT_EQ((*l)->endpoint(), c.host);
    EXPECT_EQ((*l)->virtualBucketName(), c.virtualBucket);
    const sources::s3::Config& cfg = (*l)->svc().config();
    EXPECT_FALSE(cfg.tls);
    EXPECT_FALSE(cfg.pathStyle);
    EXPECT_EQ(cfg.region, c.region);  // signed with the region as passed, even empty
  }
  // The bracket of the IPv6 address is never closed, so the endpoint cannot be parsed. Only the
  // failure is checked, not its wording.
  auto bad = NewKODOS3Lister("AK", "SK", "bkt", "", "http://[::1", Outer());
  ASSERT_FALSE(bad);
}

// "50%" ends in a bare percent sign that no decoding could read, so the key must be taken as plain
// and encoded once, to "50%25". The second request must carry "a b", the last key of the first
// page, in its plain form.
TEST(KodoS3Lister, KeysQueryEncodedAndMarkersTakenAsGiven) {
  lister::listing_fixture::ListingStandIn s([](const httplib::Request&, int n) -> lister::listing_fixture::Answer {
    // Kodo's S3 interface sends keys plain whatever the encoding asked for.
    if (n == 0) return {200, lister::listing_fixture::Page({"50%", "a b"}, "true", "", nullptr, nullptr)};
    return {200, lister::listing_fixture::Page({"z"}, "false", "a b", nullptr, nullptr)};
  });
  auto t = std::make_shared<sources::s3::testpeer::LoopbackTransport>(s.port());
  // The bucket passed is named "ignored" because the endpoint's first label decides; the URL seen
  // below begins with "vb".
  auto l = *NewKODOS3Lister("AK", "SK", "ignored", "", "vb.s3.kodo.test", Outer(t));
  lister::listing_fixture::Collector got;
  ASSERT_TRUE(l->List(lister::listing_fixture::Args(cx_logger::Logger::Nop(), got.Handler(), 2)));
  EXPECT_EQ(got.Keys(), (std::vector<std::string>{"50%25", "a+b", "z"}));
  EXPECT_THAT(s.Markers(), ElementsAre("", "a b"));
  EXPECT_THAT(t->Seen().front(), StartsWith("http://vb.s3.kodo.test/?encoding-type=url"));
}

// The zone stands in the credential scope of the signature, between the date and the service. An
// empty zone leaves two slashes in a row, "//s3/aws4_request,", and the usual default region must
// not be filled in for it.
TEST(KodoS3Lister, SignsWithTheZoneAsPassedEvenEmpty) {
  for (const std::string zone : {"", "z1"}) {
    SCOPED_TRACE("zone \"" + zone + "\"");
    lister::listing_fixture::ListingStandIn s([](const httplib::Request&, int) {
      return lister::listing_fixture::Answer{200, lister::listing_fixture::Page({}, "false", "", nullptr, nullptr)};
    });
    auto t = std::make_shared<sources::s3::testpeer::LoopbackTransport>(s.port());
    auto l = *NewKODOS3Lister("AK", "SK", "bkt", zone, "vb.s3.kodo.test", Outer(t));
    lister::listing_fixture::Collector got;
    ASSERT_TRUE(l->List(lister::listing_fixture::Args(cx_logger::Logger::Nop(), got.Handler())));
    const auto headers = s.Headers();
    ASSERT_EQ(headers.size(), 1u);
    auto auth = headers[0].find("Authorization");
    ASSERT_NE(auth, headers[0].end());
    EXPECT_THAT(auth->second, ::testing::HasSubstr("/" + zone + "/s3/aws4_request,"));
    EXPECT_THAT(auth->second, ::testing::Not(::testing::HasSubstr("us-east-1")));
  }
}

// Three objects in batches of 2 make the listing go past its first batch against a real S3 server.
// The bucket passed, "logs-only", does not exist there; bucket and objects are made through the
// lister's own client under the name from the endpoint.
TEST(KodoS3Lister, ListsAgainstS3rver) {
  sources::s3::testpeer::S3rver server;
  ASSERT_EQ(server.error(), "");
  auto t = std::make_shared<sources::s3::testpeer::LoopbackTransport>(server.port());
  // The endpoint's first label is the bucket; s3rver takes it from the Host header.
  auto l = *NewKODOS3Lister(sources::s3::testpeer::kS3rverKey, sources::s3::testpeer::kS3rverSecret, "logs-only", "",
                            "kodo-bkt.s3.amazonaws.com", Outer(t));
  auto ctx = cx_common::Background();
  ASSERT_TRUE(l->svc().CreateBucket(ctx, "kodo-bkt"));
  for (const char* k : {"a b", "c+d", "e"}) ASSERT_TRUE(l->svc().PutObject(ctx, "kodo-bkt", k, "xyz"));
  lister::listing_fixture::Collector got;
  ASSERT_TRUE(l->List(lister::listing_fixture::Args(cx_logger::Logger::Nop(), got.Handler(), 2)));
  EXPECT_EQ(got.Keys(), (std::vector<std::string>{"a+b", "c%2Bd", "e"}));
  EXPECT_EQ(got.objects.front()->Size, 3);
}

// 16000000000000000 units of 100 ns, at ten million to the second, are 1600000000 seconds. The
// file listing's item gives no tag to the object, so Etag stays empty.
TEST(KodoCDN, PutTimeAndKey) {
  ListItem item;
  item.Key = "dir/a b+c";
  item.PutTime = 16'000'000'000'000'000;
  item.Fsize = 42;
  auto c = cdnVOtoListerObject(item);
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ((*c)->LastModified, std::chrono::system_clock::from_time_t(1'600'000'000));
  EXPECT_EQ((*c)->Key, "dir%2Fa+b%2Bc");
  EXPECT_EQ((*c)->Size, 42);
  EXPECT_TRUE((*c)->Etag.empty());
}

// The put times a listing holds, to the last 100-ns unit either side, and those beyond.
TEST(KodoCDN, PutTimeRange) {
  // Times 100 this is 9223372036854775800, which a 64-bit count of nanoseconds still holds; one
  // unit more would pass its end at 9223372036854775807.
  constexpr int64_t kLast = INT64_MAX / 100;
  struct Case {
    int64_t putTime;
    bool listed;
  } cases[] = {{kLast, true}, {-kLast, true}, {kLast + 1, false}, {-kLast - 1, false}, {INT64_MAX, false},
               {INT64_MIN, false}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.putTime);
    ListItem item;
    item.Key = "k";
    item.PutTime = k.putTime;
    auto c = cdnVOtoListerObject(item);
    ASSERT_EQ(c.has_value(), k.listed);
    if (k.listed) {
      // The multiplication stays inside this branch because it would overflow for the put times
      // that are refused.
      EXPECT_EQ((*c)->LastModified.time_since_epoch(), std::chrono::nanoseconds(k.putTime * 100));
    } else {
      EXPECT_THAT(c.error().Text(), ::testing::HasSubstr("putTime of \"k\""));
    }
  }
}

// The region is looked up at creation, so no request is needed: an unknown one is refused, a known
// one is kept in the config, and an empty one leaves the field unset.
TEST(NewKODOCDNLister, Regions) {
  auto bad = NewKODOCDNLister("AK", "SK", "bkt", "zz");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "invalid argument: unknown KODO Region zz");
  auto known = NewKODOCDNLister("AK", "SK", "bkt", "z1");
  ASSERT_TRUE(known);
  ASSERT_TRUE((*known)->cfg().Region);
  EXPECT_EQ((*known)->cfg().Region->id, "z1");
  auto none = NewKODOCDNLister("AK", "SK", "bkt", "");
  ASSERT_TRUE(none);
  EXPECT_FALSE((*none)->cfg().Region);
}

// The first try fails with 500 and is repeated with the same empty marker. Then come a page of
// three items and, asked for with "m1", a page of two. In batches of 2 that gives "a" and "b",
// then "c c" and "d", then "e".
TEST(KodoCDNLister, BatchesCarryTheRequestMarkerOfTheirPage) {
  lister::listing_fixture::ListingStandIn s([](const httplib::Request& req, int n) -> lister::listing_fixture::Answer {
    if (n == 0) return {500, R"({"error":"busy"})"};
    if (!req.has_param("marker")) {
      return {200, R"({"marker":"m1","items":[{"key":"a","fsize":1,"putTime":16000000000000000},)"
                   R"({"key":"b","fsize":2},{"key":"c c","fsize":3}]})"};
    }
    return {200, R"({"marker":"","items":[{"key":"d","fsize":4},{"key":"e","fsize":5}]})"};
  });
  CDNOptions o;
  // A client of the test's own, closed before the server stops (an idle kept connection would
  // hold the server's shutdown until its keep-alive ends).
  o.client = fennic::NewCurlTransport();
  o.rsfURL = "http://" + s.hostPort();
  o.retry.pause = std::chrono::milliseconds(0);
  auto l = *NewKODOCDNLister("AK", "SK", "bkt", "", o);
  auto sink = std::make_shared<lister::listing_fixture::LogSink>();
  lister::listing_fixture::Collector got;
  ASSERT_TRUE(l->List(lister::listing_fixture::Args(cx_logger::NewConsoleLogger(sink), got.Handler(), 2)));
  ASSERT_EQ(got.batches.size(), 3u);
  EXPECT_THAT(got.batches[0].keys, ElementsAre("a", "b"));
  EXPECT_EQ(got.batches[0].marker, "");
  // This batch spans two pages and carries the marker of the page on which it was filled. Resuming
  // from "m1" would begin at "d", so "d" may be listed again but nothing is skipped.
  EXPECT_THAT(got.batches[1].keys, ElementsAre("c+c", "d"));
  EXPECT_EQ(got.batches[1].marker, "m1");
  EXPECT_THAT(got.batches[2].keys, ElementsAre("e"));
  EXPECT_EQ(got.batches[2].marker, "m1");
  EXPECT_THAT(s.Markers(), ElementsAre("", "", "m1"));
  EXPECT_EQ(sink->Count("failed to list objects"), 1u);
  // The access token signs the path and query of the request.
  const auto headers = s.Headers();
  // The limit asked of the service is 1000 although the batches hold 2, so page size and batch
  // size are separate. Headers at position 1 belong to the second request, the first that was
  // answered with a page.
  const std::string pq = "/list?bucket=bkt&limit=1000";
  EXPECT_EQ(headers[1].find("Authorization")->second, (Mac{"AK", "SK"}.SignRequest(pq)));
  // The token is worked out a second time from its parts, so that the check does not rest on Mac
  // alone: HMAC-SHA1 over path, query and a newline, in Base64 with "-" and "_" in place of "+"
  // and "/".
  std::string expected = sources::s3::Base64(sources::s3::HmacSha1("SK", pq + "\n"));
  for (char& ch : expected) ch = ch == '+' ? '-' : ch == '/' ? '_' : ch;
  EXPECT_EQ(headers[1].find("Authorization")->second, "QBox AK:" + expected);
}

// An item that does not decode fails its page: a put time beyond what a listing holds (some 292
// years either side of 1970, in 100-ns units), a number that its integer cannot hold. Every try
// of the page fails the same way, and the listing ends with a text that names the item or field.
TEST(KodoCDNLister, AnItemBeyondWhatItsFieldsHoldFailsThePage) {
  // The first three put times fit a 64-bit integer but not a time, so they fail in the conversion
  // and the text names the key. 92233720368547759 is the first value too large. The last three do
  // not fit their integer at all, and the text names the field; 3e9 is beyond a signed 32-bit
  // number.
  struct Case {
    std::string fields;
    std::string error;
  } cases[] = {
      {R"("fsize":2,"putTime":92233720368547759)", "putTime of \"b c\""},
      {R"("fsize":2,"putTime":-92233720368547759)", "putTime of \"b c\""},
      {R"("fsize":2,"putTime":9223372036854775807)", "putTime of \"b c\""},
      {R"("fsize":2,"putTime":1e300)", "kodo listing answer: putTime 1e+300 is out of range"},
      {R"("fsize":-1e300)", "kodo listing answer: fsize -1e+300 is out of range"},
      {R"("fsize":2,"type":3e9)", "kodo listing answer: type 3000000000.0 is out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fields);
    lister::listing_fixture::ListingStandIn s([&](const httplib::Request&, int) -> lister::listing_fixture::Answer {
      return {200, R"({"marker":"","items":[{"key":"a","fsize":1,"putTime":16000000000000000},)"
                   R"({"key":"b c",)" + c.fields + "}]}"};
    });
    CDNOptions o;
    o.client = fennic::NewCurlTransport();
    o.rsfURL = "http://" + s.hostPort();
    o.retry.pause = std::chrono::milliseconds(0);
    auto l = *NewKODOCDNLister("AK", "SK", "bkt", "", o);
    lister::listing_fixture::Collector got;
    auto st = l->List(lister::listing_fixture::Args(cx_logger::Logger::Nop(), got.Handler()));
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().Text(), ::testing::HasSubstr(c.error));
    // Item "a" is good and comes first, yet it must not be handed on, since its page failed as a
    // whole.
    EXPECT_TRUE(got.objects.empty());
  }
}

// No rsfURL is set, so the lister has to ask the query service for the listing host. The peer
// plays both parts and tells them apart by path.
TEST(KodoCDNLister, AsksForTheBucketsRegionOnce) {
  std::atomic<int> queries{0};
  std::string listBase;
  lister::listing_fixture::ListingStandIn s([&](const httplib::Request& req, int) -> lister::listing_fixture::Answer {
    if (req.path == "/v4/query") {
      ++queries;
      return {200, R"({"hosts":[{"rsf":{"domains":[")" + listBase + R"("]}}]})"};
    }
    if (!req.has_param("marker")) return {200, R"({"marker":"m1","items":[{"key":"a","fsize":1}]})"};
    return {200, R"({"marker":"","items":[{"key":"b","fsize":2}]})"};
  });
  // The port is known only once the peer is running, so the handler captures listBase by reference
  // and the address is filled in here, before the first request.
  listBase = s.hostPort();
  CDNOptions o;
  o.client = fennic::NewCurlTransport();
  o.ucURL = "http://" + s.hostPort();
  o.retry.pause = std::chrono::milliseconds(0);
  auto l = *NewKODOCDNLister("AK", "SK", "bkt", "", o);
  // Both runs use the same lister, because the region found is kept by its manager; a new lister
  // for each run would ask again.
  for (int run = 0; run < 2; ++run) {
    lister::listing_fixture::Collector got;
    ASSERT_TRUE(l->List(lister::listing_fixture::Args(cx_logger::Logger::Nop(), got.Handler())));
    EXPECT_THAT(got.Keys(), ElementsAre("a", "b"));
  }
  // Two listings of two pages each: four listing requests, one region query.
  EXPECT_EQ(queries.load(), 1);
  EXPECT_EQ(s.Paths().size(), 5u);
}

}  // namespace
}  // namespace lister::lister::kodo
