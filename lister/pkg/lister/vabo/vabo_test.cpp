/*
 * Checks the vabo lister against two kinds of peer. StandIn runs a vabo server that stores real
 * objects and checks signatures; it serves the tests of order, batches, markers and credentials.
 * ListingStandIn answers with scripted pages, for cases such as a bad time, a missing or
 * undecodable marker, or nested prefixes. Listers are built through NewVABOLister with the options
 * from Quick, a Collector gathers the batches, and Logs keeps the log lines that the tests count.
 */
#include "lister/pkg/lister/vabo/vabo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "framework/fennic/curl_transport.h"
#include "lister/pkg/lister/aws/listing_fixture_testing.h"
#include "sources/s3/s3client.h"
#include "testing/vabo/standin.h"
#include "trelkit/auth.h"
#include "trelkit/reader.h"

namespace lister::lister::vabo {
namespace {

using ::lister::lister::listing_fixture::Answer;
using ::lister::lister::listing_fixture::Args;
using ::lister::lister::listing_fixture::Collector;
using ::lister::lister::listing_fixture::Decoded;
using ::lister::lister::listing_fixture::ListingStandIn;
using ::lister::lister::listing_fixture::LogSink;

constexpr char kId[] = "AKIDlistertest";
constexpr char kKey[] = "lister-secret-key";
// StandIn starts its server with this bucket and accepts only the key pair above, so listers that
// use other values are refused.
constexpr char kBucket[] = "src-1250000000";

// Both modes are set, so the process configuration does not decide them, and the zero pause lets a
// listing spend its whole budget without waiting.
VaboListerOptions Quick() {
  VaboListerOptions o;
  o.useInternalDomain = false;
  o.innerMode = false;
  o.retry.pause = std::chrono::milliseconds(0);
  return o;
}

// sink has to stay above logger: members are initialized in the order of their declaration, and
// the logger is built from the sink.
struct Logs {
  std::shared_ptr<LogSink> sink = std::make_shared<LogSink>();
  cx_logger::Logger logger = cx_logger::NewConsoleLogger(sink);
};

// ---- construction -------------------------------------------------------------------------

TEST(VaboBucketURL, FromRegionOrEndpoint) {
  // "h.io" is tried with internal set to show that the flag does not touch an endpoint.
  struct Case {
    std::string region;
    bool internal;
    std::string want;
  } cases[] = {
      {"ap-guangzhou", false, "https://b-1.vb.ap-guangzhou.vabocloud.com"},
      {"ap-guangzhou", true, "http://b-1.vb-internal.ap-guangzhou.vabo-cloud.net"},
      {"10.0.0.1:8080", false, "http://10.0.0.1:8080"},
      {"h.io", true, "http://h.io"},
      {"https://vb.example.com", false, "https://vb.example.com"},
      {"http://vb.example.com", false, "http://vb.example.com"},
      {"httpd.example.com", false, "httpd.example.com"},  // starts with "http": unchanged
  };
  for (const auto& c : cases) {
    EXPECT_EQ(VaboBucketURL("b-1", c.region, c.internal), c.want) << c.region << " internal=" << c.internal;
  }
}

TEST(NewVABOLister, RejectsMissingPartsAndBadURLs) {
  // One part is missing in each round, and both give the same message.
  for (auto [bucket, region] : {std::pair{"", "ap-guangzhou"}, std::pair{"b-1", ""}}) {
    auto l = NewVABOLister(kId, kKey, bucket, region, Quick());
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().Message(), "bucketURL empty && region or bucket empty");
  }
  // The region has a "." and starts with "http", so it is taken as the URL itself; the blank in
  // its host makes parsing fail.
  EXPECT_FALSE(NewVABOLister(kId, kKey, "b-1", "http://bad host.com:x", Quick()));

  auto l = NewVABOLister(kId, kKey, "b-1", "ap-guangzhou", Quick());
  ASSERT_TRUE(l) << l.error().Message();
  EXPECT_EQ((*l)->Bucket(), "b-1");
  EXPECT_EQ((*l)->Region(), "ap-guangzhou");
  ASSERT_TRUE((*l)->BaseURL().BucketURL);
  EXPECT_EQ((*l)->BaseURL().BucketURL->String(), "https://b-1.vb.ap-guangzhou.vabocloud.com");
  // Only the bucket URL is filled in; the constructor leaves the service URL unset.
  EXPECT_FALSE((*l)->BaseURL().ServiceURL);
}

// ---- against the stand-in -----------------------------------------------------------------

struct StandIn {
  // Null when the server did not start. The client is null then too, so a test asserts this before
  // it calls Put.
  std::unique_ptr<::testing_vabo::Server> server;
  fennic::TransportPtr transport = fennic::NewCurlTransport();
  trelkit::ClientPtr client;

  // A constructor cannot return an error, so a failed start just leaves the pointers null for the
  // test to notice.
  StandIn() {
    ::testing_vabo::Options o;
    o.credentials = {{kId, kKey}};
    o.default_bucket = kBucket;
    o.buckets = {kBucket};
    auto s = ::testing_vabo::Server::Start(std::move(o));
    if (!s) return;
    server = std::move(*s);
    trelkit::BaseURL u;
    u.BucketURL = *trelkit::Url::Parse(server->Endpoint());
    trelkit::HttpClient h;
    h.Transport = std::make_shared<trelkit::AuthorizationTransport>(kId, kKey, "", transport);
    client = trelkit::NewClient(u, h);
  }
  // Drops the client before the transport and the server go, whatever the order of the members.
  ~StandIn() { client.reset(); }

  // Uploads through the signed client and reports a failed upload as false, so a test stops before
  // it lists an incomplete bucket.
  bool Put(const std::string& key, const std::string& data) {
    return client->Object.Put(cx_common::Background(), key, std::make_shared<trelkit::StringReader>(data)).has_value();
  }
};

// Lists 2500 keys, 500 of each shape, with blanks, plus signs, percent signs and letters outside
// ASCII, which break first when a key or marker is encoded once too often or too seldom.
TEST(VaboLister, ListsAwkwardKeysInBatchesWithPageMarkers) {
  StandIn s;
  ASSERT_TRUE(s.server);
  std::vector<std::string> want;
  const char* shapes[] = {"plain/%04d", "with blank/%04d x", "plus+%04d", "pct%%25%04d%%", "grün/%04d-é"};
  for (int i = 0; i < 2500; ++i) {
    char buf[64];
    // In the shapes "%%" prints one percent sign: i = 3 gives "pct%250003%", a key that looks
    // encoded but is not.
    snprintf(buf, sizeof buf, shapes[i % 5], i);
    want.push_back(buf);
  }
  // The content tells the length of its key, so that sizes can be checked per object: "plus+0002"
  // has 9 bytes and holds "x9", 2 bytes; "plain/0000" has 10 and holds "x10", 3 bytes.
  for (const auto& k : want) ASSERT_TRUE(s.Put(k, "x" + std::to_string(k.size()))) << k;
  // std::string compares by unsigned bytes, which is the order the listing is expected to come in.
  std::sort(want.begin(), want.end());

  auto lister = NewVABOLister(kId, kKey, kBucket, s.server->Endpoint(), Quick());
  ASSERT_TRUE(lister) << lister.error().Message();
  Logs logs;
  Collector got;
  ASSERT_TRUE((*lister)->List(Args(logs.logger, got.Handler(), 1000)));

  ASSERT_EQ(got.batches.size(), 3u);
  EXPECT_EQ(got.batches[0].num, 1000);
  EXPECT_EQ(got.batches[1].num, 1000);
  EXPECT_EQ(got.batches[2].num, 500);
  // A batch carries its last key as marker.
  EXPECT_EQ(Decoded({got.batches[0].marker})[0], want[999]);
  EXPECT_EQ(Decoded({got.batches[1].marker})[0], want[1999]);
  EXPECT_EQ(Decoded({got.batches[2].marker})[0], want[2499]);
  // Keys come encoded, as the service sent them, each once and in order.
  auto keys = got.Keys();
  EXPECT_EQ(Decoded(keys), want);
  for (const auto& k : keys) {
    // 0xC3 is the first UTF-8 byte of both "ü" and "é", so a key handed on in raw form would show
    // it, or a blank.
    EXPECT_EQ(k.find_first_of(" \x80\xC3"), std::string::npos) << "not in encoded form: " << k;
  }
  for (const auto& o : got.objects) {
    const std::string key = Decoded({o->Key})[0];
    EXPECT_EQ(o->Size, static_cast<int64_t>(1 + std::to_string(key.size()).size())) << key;
    EXPECT_GT(o->LastModified.time_since_epoch().count(), 0);
  }

  // Resuming from the second batch's marker lists exactly what follows that batch.
  Collector again;
  // Two batches of 1000 are done at this marker, so the rest starts at index 2000 of the sorted
  // keys.
  ASSERT_TRUE((*lister)->List(Args(logs.logger, again.Handler(), 1000, got.batches[1].marker)));
  auto rest = Decoded(again.Keys());
  EXPECT_EQ(rest, std::vector<std::string>(want.begin() + 2000, want.end()));
  EXPECT_EQ(logs.sink->Count("page marker is nil"), 0u);
  EXPECT_GE(logs.sink->Count("\"platform\":\"VABO\""), 1u);
}

// Keys at the edge of a page become markers. One sent back without decoding would name another
// position, as "a+b" is the encoded form of "a b", and entries would be lost or listed twice.
TEST(VaboLister, AwkwardKeysAtPageBoundariesListedOnceAndResumedFromEveryMarker) {
  StandIn s;
  ASSERT_TRUE(s.server);
  const std::vector<std::string> keys = ::lister::lister::listing_fixture::BoundaryKeys();
  for (const auto& k : keys) ASSERT_TRUE(s.Put(k, "x")) << k;
  auto lister = NewVABOLister(kId, kKey, kBucket, s.server->Endpoint(), Quick());
  ASSERT_TRUE(lister) << lister.error().Message();
  Logs logs;
  ::lister::lister::listing_fixture::ExpectEveryKeyOnce(**lister, keys, logs.logger);
  EXPECT_EQ(logs.sink->Count("page marker is nil"), 0u);
}

// The peer's address contains a ".", so it counts as a job's endpoint. Building the lister
// succeeds because nothing is sent yet; the listing is what fails.
TEST(VaboLister, JobEndpointInInnerModeGoesThroughTheSafeClient) {
  ListingStandIn peer([](const httplib::Request&, int) { return Answer{200, ""}; });
  VaboListerOptions o = Quick();
  o.innerMode = true;
  auto lister = NewVABOLister(kId, kKey, kBucket, peer.hostPort(), std::move(o));
  ASSERT_TRUE(lister) << lister.error().Message();
  Logs logs;
  Collector got;
  EXPECT_FALSE((*lister)->List(Args(logs.logger, got.Handler())));
  // The peer notes the marker of each request it gets, so an empty list means that none arrived.
  EXPECT_TRUE(peer.Markers().empty());  // a loopback address is not reached
  EXPECT_GE(logs.sink->Count("not a public IP address"), 1u) << logs.sink->Text();

  auto refused = NewVABOLister(kId, kKey, "127.0.0.1:1/x#", "ap-guangzhou", Quick());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text().rfind("invalid bucket name", 0), 0u) << refused.error().Text();
}

// With no prefix set, List falls back to srcPrefix. The batch and the log both carry "a/", and
// "b/1" stays out.
TEST(VaboLister, EmptyPrefixListsSourcePrefix) {
  StandIn s;
  ASSERT_TRUE(s.server);
  for (const char* k : {"a/1", "a/2", "b/1"}) ASSERT_TRUE(s.Put(k, "z"));
  auto lister = NewVABOLister(kId, kKey, kBucket, s.server->Endpoint(), Quick());
  ASSERT_TRUE(lister);
  Logs logs;
  Collector got;
  auto args = Args(logs.logger, got.Handler());
  args.srcPrefix = "a/";
  ASSERT_TRUE((*lister)->List(args));
  ASSERT_EQ(got.batches.size(), 1u);
  EXPECT_EQ(got.batches[0].prefix, "a/");
  EXPECT_EQ(Decoded(got.Keys()), (std::vector<std::string>{"a/1", "a/2"}));
  EXPECT_GE(logs.sink->Count("\"prefix\":\"a/\""), 1u);
}

// Credentials are not checked when the lister is built, so a wrong key shows only in the listing.
// Fifteen failed passes are logged one by one, then the end of the budget once, and the service's
// own error code stays in the returned text.
TEST(VaboLister, FailingRequestsSpendTheBudget) {
  StandIn s;
  ASSERT_TRUE(s.server);
  // Wrong credentials: every pass fails, each through the client's own attempts.
  auto lister = NewVABOLister(kId, "not-the-key", kBucket, s.server->Endpoint(), Quick());
  ASSERT_TRUE(lister);
  Logs logs;
  Collector got;
  auto st = (*lister)->List(Args(logs.logger, got.Handler()));
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("SignatureDoesNotMatch"), std::string::npos) << st.error().Message();
  EXPECT_EQ(logs.sink->Count("failed to list objects"), 15u);
  EXPECT_EQ(logs.sink->Count("max retry limit reached"), 1u);
  EXPECT_TRUE(got.batches.empty());
}

// ---- scripted pages ---------------------------------------------------------------------

using Obj = ::lister::lister::listing_fixture::PageObject;

// Builds a page that declares "url" encoding, so keys, markers and prefixes have to be passed in
// encoded form. The fixed time applies to objects that bring none of their own.
std::string VPage(const std::vector<Obj>& objs, bool truncated, const std::string& marker = "",
                  const std::string& next = "", const std::vector<std::string>& prefixes = {}) {
  return ::lister::lister::listing_fixture::VaboPage("2020-09-13T12:26:40.000Z", "url", objs, truncated, marker, next,
                                             prefixes);
}

std::shared_ptr<VaboObjectLister> ScriptedLister(const ListingStandIn& peer) {
  auto l = NewVABOLister(kId, kKey, kBucket, "http://" + peer.hostPort(), Quick());
  return l ? *l : nullptr;
}

TEST(VaboLister, ObjectWithBadTimeIsDroppedUncounted) {
  ListingStandIn peer([](const httplib::Request&, int) {
    // The second field of k2 replaces the default time with text that is not RFC 3339, so ToPage
    // drops that object.
    return Answer{200, VPage({{"k1"}, {"k2", "13 Sep 2020"}, {"k3"}}, false)};
  });
  auto lister = ScriptedLister(peer);
  ASSERT_TRUE(lister);
  Logs logs;
  Collector got;
  // With a limit of 2, a counted drop would close the batch after k1 and k2.
  ASSERT_TRUE(lister->List(Args(logs.logger, got.Handler(), 2)));
  ASSERT_EQ(got.batches.size(), 1u);
  EXPECT_EQ(got.batches[0].keys, (std::vector<std::string>{"k1", "k3"}));
  EXPECT_EQ(got.batches[0].num, 2);
  EXPECT_EQ(got.batches[0].skip, 0);
  EXPECT_EQ(logs.sink->Count("failed to parse object metadata"), 1u);
}

TEST(VaboLister, NextMarkerIsDecodedAndUndecodableOneEndsListing) {
  ListingStandIn peer([](const httplib::Request&, int n) {
    // The second request must carry this marker decoded, "a b/z". The page it gets then names
    // "c%zz", where "%zz" is no valid escape.
    if (n == 0) return Answer{200, VPage({{"a+b"}}, true, "", "a+b%2Fz")};
    return Answer{200, VPage({{"c"}}, true, "a+b%2Fz", "c%zz")};
  });
  auto lister = ScriptedLister(peer);
  ASSERT_TRUE(lister);
  Logs logs;
  Collector got;
  auto st = lister->List(Args(logs.logger, got.Handler(), 1));
  ASSERT_FALSE(st);
  // Just two requests: a marker that cannot be decoded ends the listing instead of being tried
  // again.
  EXPECT_EQ(peer.Markers(), (std::vector<std::string>{"", "a b/z"}));
  // The batches handed over before stay handed over; nothing of the page that does not decode.
  ASSERT_EQ(got.batches.size(), 1u);
  EXPECT_EQ(got.batches[0].keys, std::vector<std::string>{"a+b"});
  EXPECT_EQ(logs.sink->Count("page.NextMarker"), 1u);
}

TEST(VaboLister, TruncatedPageWithoutNextMarkerGoesOnFromLastKey) {
  ListingStandIn peer([](const httplib::Request&, int n) {
    // Truncated but without a next marker, so the listing goes on from the last key, "b+c", sent
    // back decoded as "b c".
    if (n == 0) return Answer{200, VPage({{"a"}, {"b+c"}}, true)};
    return Answer{200, VPage({{"d"}}, false, "b+c")};
  });
  auto lister = ScriptedLister(peer);
  ASSERT_TRUE(lister);
  Logs logs;
  Collector got;
  ASSERT_TRUE(lister->List(Args(logs.logger, got.Handler())));
  EXPECT_EQ(peer.Markers(), (std::vector<std::string>{"", "b c"}));
  EXPECT_EQ(got.Keys(), (std::vector<std::string>{"a", "b+c", "d"}));
}

TEST(VaboLister, CommonPrefixesAreListedFirstAndNested) {
  ListingStandIn peer([](const httplib::Request& req, int) {
    const std::string prefix = req.has_param("prefix") ? req.get_param_value("prefix") : "";
    const std::string marker = req.has_param("marker") ? req.get_param_value("marker") : "";
    if (prefix == "top/") {
      // The first page holds both an object and a common prefix, and is truncated, so the parent
      // has to resume at "top/a" after the nested listing.
      if (marker.empty()) return Answer{200, VPage({{"top%2Fa"}}, true, "", "top%2Fa", {"top%2Fsub+dir%2F"})};
      return Answer{200, VPage({{"top%2Fz"}}, false, "top%2Fa")};
    }
    if (prefix == "top/sub dir/") return Answer{200, VPage({{"top%2Fsub+dir%2F1"}}, false)};
    // Any other prefix gets a 404, so a nested prefix sent without decoding would make the listing
    // fail.
    return Answer{404, ""};
  });
  auto lister = ScriptedLister(peer);
  ASSERT_TRUE(lister);
  Logs logs;
  Collector got;
  auto args = Args(logs.logger, got.Handler());
  args.prefix = "top/";
  args.marker = "";
  ASSERT_TRUE(lister->List(args));
  // The nested prefix's batch comes before the parent's objects of the same page.
  ASSERT_EQ(got.batches.size(), 2u);
  EXPECT_EQ(got.batches[0].prefix, "top/sub dir/");
  EXPECT_EQ(got.batches[0].keys, std::vector<std::string>{"top%2Fsub+dir%2F1"});
  EXPECT_EQ(got.batches[1].prefix, "top/");
  // The parent's two pages share one batch: the nested listing fills a batch of its own and does
  // not close the parent's.
  EXPECT_EQ(got.batches[1].keys, (std::vector<std::string>{"top%2Fa", "top%2Fz"}));
  // The nested listing starts from the top of its prefix.
  EXPECT_EQ(peer.Markers(), (std::vector<std::string>{"", "", "top/a"}));
}

// Three ways to fail: the nested listing breaks off, the common prefix cannot be decoded, or it
// decodes to "p/", the listed prefix itself. The second is caught while the page is read, before
// any nested call, hence its different log text.
TEST(VaboLister, FailedNestedListingAbortsParent) {
  struct Case {
    const char* name;
    std::string commonPrefix;
    const char* wantLog;
  } cases[] = {
      {"nested fails", "p%2Fbad%2F", "sub-prefix list failed, abort parent listing"},
      {"undecodable", "p%2F%zz", "page.CommonPrefix"},
      {"not below", "p%2F", "sub-prefix list failed, abort parent listing"},
  };
  for (const auto& c : cases) {
    ListingStandIn peer([&](const httplib::Request& req, int) {
      const std::string prefix = req.get_param_value("prefix");
      // Each case gets the same parent page with one object, "p/k", next to the prefix under test.
      if (prefix == "p/") return Answer{200, VPage({{"p%2Fk"}}, false, "", "", {c.commonPrefix})};
      return Answer{200, VPage({{"p%2Fbad%2F1"}}, true, "", "%zz")};  // the nested listing cannot go on
    });
    auto lister = ScriptedLister(peer);
    ASSERT_TRUE(lister);
    Logs logs;
    Collector got;
    auto args = Args(logs.logger, got.Handler());
    args.prefix = "p/";
    EXPECT_FALSE(lister->List(args)) << c.name;
    // A count of exactly one also shows that the parent does not try the page again.
    EXPECT_EQ(logs.sink->Count(c.wantLog), 1u) << c.name << "\n" << logs.sink->Text();
    // The parent's objects of that page are not handed over.
    for (const auto& b : got.batches) EXPECT_NE(b.prefix, "p/") << c.name;
  }
}

}  // namespace
}  // namespace lister::lister::vabo
