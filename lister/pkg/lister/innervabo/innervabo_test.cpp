#include "lister/pkg/lister/innervabo/innervabo.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "framework/fennic/curl_transport.h"
#include "lister/pkg/lister/aws/listing_fixture_testing.h"
#include "sources/s3/s3client.h"
#include "testing/support/to_peer_testing.h"
#include "testing/vabo/standin.h"
#include "trelkit/reader.h"

namespace lister::lister::innervabo {
namespace {

using ::lister::lister::listing_fixture::Answer;
using ::lister::lister::listing_fixture::Args;
using ::lister::lister::listing_fixture::Collector;
using ::lister::lister::listing_fixture::Decoded;
using ::lister::lister::listing_fixture::ListingStandIn;
using ::lister::lister::listing_fixture::LogSink;

constexpr char kId[] = "AKIDinnertest";
constexpr char kKey[] = "inner-secret-key";
constexpr char kBucket[] = "src-1250000000";
constexpr char kEndpoint[] = "inner.example.com";

// The order of the members matters: sink is initialised first because the logger's initialiser
// uses it.
struct Logs {
  std::shared_ptr<LogSink> sink = std::make_shared<LogSink>();
  cx_logger::Logger logger = cx_logger::NewConsoleLogger(sink);
};

// The lister always speaks to "https://<bucket>.<endpoint>": its requests go to the loopback
// peer instead.
InnerVaboListerOptions Quick(int port) {
  // The pause is zero so that a test which spends its retries does not wait between them. The
  // number of tries is left at its default, which the test of refused signatures counts.
  InnerVaboListerOptions o;
  o.transport = std::make_shared<testing_support::ToPeer>("http://127.0.0.1:" + std::to_string(port));
  o.retry.pause = std::chrono::milliseconds(0);
  return o;
}

// ---- construction and readings ----------------------------------------------------------------

TEST(NewVABOLister, RejectsMissingPartsAndBadURLs) {
  // Each pair leaves out one part, and both give the same message.
  for (auto [bucket, endpoint] : {std::pair{"", kEndpoint}, std::pair{"b-1", ""}}) {
    auto l = NewVABOLister(kId, kKey, bucket, endpoint);
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().Message(), "bucketURL empty && region or bucket empty");
  }
  // A blank in the host and a port that is no number make creation itself fail, before any request
  // is sent.
  EXPECT_FALSE(NewVABOLister(kId, kKey, "b-1", "bad host:x"));

  // With a port in the endpoint, the URL and the instance's address keep ":8080", while Host must
  // come out without it.
  auto l = NewVABOLister(kId, kKey, "b-1", "inner.example.com:8080");
  ASSERT_TRUE(l) << l.error().Message();
  const auto& uc = (*l)->client().UserConf();
  EXPECT_EQ(uc.URL, "https://b-1.inner.example.com:8080");
  EXPECT_EQ(uc.Host, "b-1.inner.example.com");  // without the port
  EXPECT_FALSE(uc.UseVestrel);
  EXPECT_EQ(uc.SID, kId);
  EXPECT_EQ((*l)->client().UserAgent, "internal-trelkit/0.0.1");
  EXPECT_EQ((*l)->client().Conf.RetryOpt.Count, 3);
  EXPECT_TRUE((*l)->client().Conf.EnableCRC);
  auto endpoint = (*l)->client().GetOneInstance();
  ASSERT_TRUE(endpoint);
  EXPECT_EQ(endpoint->String(), "https://b-1.inner.example.com:8080");
}

// The function works on plain text and encodes nothing: blank, plus, percent and UTF-8 bytes come
// back as they went in. The first two cases are the pair to keep apart. "dir/a b" already begins
// with "dir/" and stays as it is, since prefixing it again would give "dir/dir/a b"; "a b" does
// not, and becomes "dir/a b".
TEST(ObjectKey, TheWholeKey) {
  struct Case {
    const char* prefix;
    const char* pageKey;
    const char* want;
  } cases[] = {
      {"dir/", "dir/a b", "dir/a b"},    // a whole key, as this protocol's pages carry
      {"dir/", "a b", "dir/a b"},        // a key relative to the prefix
      {"", "a/b c+d%", "a/b c+d%"},      // no prefix: the page key alone
      {"gr\xC3\xBCn/", "gr\xC3\xBCn/~x", "gr\xC3\xBCn/~x"},
  };
  for (const auto& c : cases) EXPECT_EQ(ObjectKey(c.prefix, c.pageKey), c.want) << c.prefix << " " << c.pageKey;
}

// ---- against the stand-in ---------------------------------------------------------------------

// The stand-in checks this variant's signatures, and answers listing times as HTTP dates, as
// the internal endpoints do. The bucket is filled through the internal client too.
struct StandIn {
  // Null when the server did not start. It is declared first and so destroyed last, after the
  // transport and the client that talk to it.
  std::unique_ptr<::testing_vabo::Server> server;
  // Its own, so that no idle connection outlives the test and holds the server's stop.
  fennic::TransportPtr transport = fennic::NewCurlTransport();
  internal_trelkit::ClientPtr client;

  // A constructor cannot return a failure, so a failed start leaves both server and client null.
  // Each test therefore asserts on server before it calls Put.
  StandIn() {
    ::testing_vabo::Options o;
    o.credentials = {{kId, kKey}};
    o.signing_form = ::testing_vabo::SigningForm::Internal;
    o.buckets = {kBucket};
    o.listing_http_dates = true;
    auto s = ::testing_vabo::Server::Start(std::move(o));
    if (!s) return;
    server = std::move(*s);
    internal_trelkit::HttpClient h;
    h.Transport = internal_trelkit::NewAuthorizationTransport(kId, kKey, transport);
    internal_trelkit::UserConfig uc;
    uc.Host = std::string(kBucket) + "." + kEndpoint;
    uc.URL = server->Endpoint();
    client = internal_trelkit::NewClient(std::move(h), std::move(uc));
  }
  ~StandIn() {
    // The client was built over the transport, so it is let go first; dropping the transport alone
    // would leave its connections held through the client. Both are gone before the server member
    // is destroyed.
    client.reset();
    transport.reset();
  }

  // Stores data under the plain key and reports only whether the call succeeded; the service's
  // error is not passed on.
  bool Put(const std::string& key, const std::string& data) {
    return client->Object.Put(cx_common::Background(), key, std::make_shared<trelkit::StringReader>(data)).has_value();
  }
};

// Lists 1250 objects whose keys hold the characters where plain and query-encoded forms differ, in
// batches of 1000. One listing thus covers the step from page to page, the order, the encoding,
// the sizes and the times, and a second one covers resuming.
TEST(InnerVaboLister, ListsPlainKeysAndHandsThemOnEncoded) {
  StandIn s;
  ASSERT_TRUE(s.server);
  std::vector<std::string> want;
  // These are printf formats, so "%%" stands for one percent sign: number 3 gives
  // "in/pct%250003%". That key contains what looks like an escape, and decoding it once too often
  // would change it. The running number makes all keys distinct, 250 of each shape.
  const char* shapes[] = {"in/plain/%04d", "in/with blank/%04d x", "in/plus+%04d", "in/pct%%25%04d%%",
                          "in/gr\xC3\xBCn/%04d-\xC3\xA9"};
  for (int i = 0; i < 1250; ++i) {
    char buf[64];
    snprintf(buf, sizeof buf, shapes[i % 5], i);
    want.push_back(buf);
  }
  // The content is derived from the key, so the expected size can be worked out again from the
  // listed key alone. "in/plain/0000" has 13 bytes, its content is "x13", and its size must be 3.
  for (const auto& k : want) ASSERT_TRUE(s.Put(k, "x" + std::to_string(k.size()))) << k;
  // This key lies outside "in/" and must not show up, which the exact comparison of keys below
  // would reveal.
  ASSERT_TRUE(s.Put("out/1", "not listed"));
  // std::string compares bytes as unsigned values, so the UTF-8 keys sort by their bytes, the
  // order expected of the listing.
  std::sort(want.begin(), want.end());

  auto lister = NewVABOLister(kId, kKey, kBucket, kEndpoint, Quick(s.server->Port()));
  ASSERT_TRUE(lister) << lister.error().Message();
  Logs logs;
  Collector got;
  auto args = Args(logs.logger, got.Handler(), 1000);
  args.prefix = "in/";
  ASSERT_TRUE((*lister)->List(args)) << logs.sink->Text();

  // 1250 objects at 1000 a batch make one full batch and a rest of 250.
  ASSERT_EQ(got.batches.size(), 2u);
  EXPECT_EQ(got.batches[0].num, 1000);
  EXPECT_EQ(got.batches[1].num, 250);
  EXPECT_EQ(got.batches[0].prefix, "in/");
  // Each batch carries its last key, handed on encoded as keys are.
  EXPECT_EQ(Decoded({got.batches[0].marker})[0], want[999]);
  // The second batch is not full; its marker is still its own last key, here the last key of the
  // whole listing.
  EXPECT_EQ(Decoded({got.batches[1].marker})[0], want[1249]);
  // Every key once, in order, each the query-encoding of the whole key (not doubled prefix).
  auto keys = got.Keys();
  EXPECT_EQ(Decoded(keys), want);
  // Equal decoded keys do not prove equal encodings, since a blank can be written "+" or "%20", so
  // the encoded text is compared as well. The loop stops at the shorter list because the check
  // above does not end the test when the lengths differ.
  for (size_t i = 0; i < keys.size() && i < want.size(); ++i) {
    ASSERT_EQ(keys[i], sources::s3::QueryEscape(want[i]));
  }
  for (const auto& o : got.objects) {
    const std::string key = Decoded({o->Key})[0];
    EXPECT_EQ(o->Size, static_cast<int64_t>(1 + std::to_string(key.size()).size())) << key;
    // A time after 1970 shows that the HTTP date was read and not left at zero; the count of parse
    // failures below shows that no object was dropped for it.
    EXPECT_GT(o->LastModified.time_since_epoch().count(), 0);
  }
  EXPECT_EQ(logs.sink->Count("failed to parse object metadata"), 0u);
  EXPECT_GE(logs.sink->Count("\"bucketURL\":\"https://src-1250000000.inner.example.com\""), 1u);

  // Resuming from the first batch's marker lists exactly what follows it.
  Collector again;
  // The marker goes in encoded, just as the batch carried it. Sorted, position 999 is
  // "in/plus+1247", so the 250 "in/with blank/" keys must follow. Sent to the service still
  // encoded, "in%2Fplus%2B1247" would sort before every "in/" key, as "%" is below "/", and all
  // 1250 would come again.
  auto resume = Args(logs.logger, again.Handler(), 1000, got.batches[0].marker);
  resume.prefix = "in/";
  ASSERT_TRUE((*lister)->List(resume));
  EXPECT_EQ(Decoded(again.Keys()), std::vector<std::string>(want.begin() + 1000, want.end()));
}

// Only srcPrefix is set here. The lister must fall back to it for the request, the batch and the
// log alike, and "b/1" must stay out.
TEST(InnerVaboLister, EmptyPrefixListsSourcePrefix) {
  StandIn s;
  ASSERT_TRUE(s.server);
  for (const char* k : {"a/1 x", "a/2", "b/1"}) ASSERT_TRUE(s.Put(k, "z"));
  auto lister = NewVABOLister(kId, kKey, kBucket, kEndpoint, Quick(s.server->Port()));
  ASSERT_TRUE(lister);
  Logs logs;
  Collector got;
  auto args = Args(logs.logger, got.Handler());
  args.srcPrefix = "a/";
  ASSERT_TRUE((*lister)->List(args));
  ASSERT_EQ(got.batches.size(), 1u);
  EXPECT_EQ(got.batches[0].prefix, "a/");
  EXPECT_EQ(got.Keys(), (std::vector<std::string>{"a%2F1+x", "a%2F2"}));
  EXPECT_GE(logs.sink->Count("\"prefix\":\"a/\""), 1u);
}

TEST(InnerVaboLister, RefusedSignaturesSpendTheBudget) {
  StandIn s;
  ASSERT_TRUE(s.server);
  ASSERT_TRUE(s.Put("k", "v"));
  auto lister = NewVABOLister(kId, "not-the-key", kBucket, kEndpoint, Quick(s.server->Port()));
  ASSERT_TRUE(lister);
  Logs logs;
  Collector got;
  auto st = (*lister)->List(Args(logs.logger, got.Handler()));
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("SignatureDoesNotMatch"), std::string::npos) << st.error().Message();
  // Each failed try logs one line, and the end of the budget logs one more. Quick leaves the
  // number of tries alone, so the 15 follows the default of the retry options and has to change
  // with it.
  EXPECT_EQ(logs.sink->Count("failed to list objects"), 15u);
  EXPECT_EQ(logs.sink->Count("max retry limit reached"), 1u);
  EXPECT_TRUE(got.batches.empty());
  // The secret must not reach the log, even when the failure is about signing.
  EXPECT_EQ(logs.sink->Text().find("not-the-key"), std::string::npos);
}

// ---- scripted pages ---------------------------------------------------------------------------

using Obj = ::lister::lister::listing_fixture::PageObject;

// Builds a listing answer whose date is in HTTP form, as this lister expects. An Obj may bring a
// time of its own, which the test of the bad time uses.
std::string Page(const std::vector<Obj>& objs, bool truncated, const std::string& marker = "",
                 const std::string& next = "", const std::vector<std::string>& prefixes = {}) {
  return ::lister::lister::listing_fixture::VaboPage("Sun, 13 Sep 2020 12:26:40 GMT", "", objs, truncated, marker, next,
                                             prefixes);
}

// Returns null when creation fails, so that a test stops at its assertion instead of reading the
// value of a failed result. The peer must outlive the listings, as only its port is kept.
std::shared_ptr<VaboObjectLister> ScriptedLister(const ListingStandIn& peer) {
  auto l = NewVABOLister(kId, kKey, kBucket, kEndpoint, Quick(peer.port()));
  return l ? *l : nullptr;
}

// The peer answers by request number, counted from 0. The NextMarker "a b+c%zz" is chosen to show
// any handling: decoding would turn its plus into a blank, "%zz" is no valid escape, and encoding
// would change all three.
TEST(InnerVaboLister, RequestsCarryNoEncodingTypeAndNextMarkerGoesBackAsGiven) {
  ListingStandIn peer([](const httplib::Request&, int n) {
    if (n == 0) return Answer{200, Page({{"a b"}}, true, "", "a b+c%zz")};
    return Answer{200, Page({{"d"}}, false, "a b+c%zz")};
  });
  auto lister = ScriptedLister(peer);
  ASSERT_TRUE(lister);
  Logs logs;
  Collector got;
  ASSERT_TRUE(lister->List(Args(logs.logger, got.Handler(), 1))) << logs.sink->Text();
  // Not decoded, not taken from the last key: the marker travels exactly as the page gave it.
  EXPECT_EQ(peer.Markers(), (std::vector<std::string>{"", "a b+c%zz"}));
  EXPECT_EQ(got.Keys(), (std::vector<std::string>{"a+b", "d"}));
  ASSERT_EQ(got.batches.size(), 2u);
  EXPECT_EQ(got.batches[0].marker, "a+b");  // the batch's last key, encoded as keys are
  EXPECT_EQ(got.batches[1].marker, "d");
  // The connection goes to the loopback peer, yet the Host header must still name the bucket. The
  // bucket is addressed by host alone, which is why the path checked below is just "/".
  for (const auto& h : peer.Headers()) {
    auto host = h.find("Host");
    ASSERT_NE(host, h.end());
    EXPECT_EQ(host->second, "src-1250000000.inner.example.com");
    auto ua = h.find("User-Agent");
    ASSERT_NE(ua, h.end());
    EXPECT_EQ(ua->second, "internal-trelkit/0.0.1");
    EXPECT_NE(h.find("Authorization"), h.end());
  }
  for (const auto& p : peer.Paths()) EXPECT_EQ(p, "/");
}

// The whole multimap is compared, so an extra parameter such as an encoding type fails the test,
// and so does one sent twice.
TEST(InnerVaboLister, QueryHasPrefixMaxKeysMarkerOnly) {
  std::vector<std::multimap<std::string, std::string>> params;
  std::mutex mu;
  ListingStandIn peer([&](const httplib::Request& req, int) {
    // The handler runs on the server's side, away from the test's thread, so the list it fills is
    // locked.
    std::lock_guard lock(mu);
    params.emplace_back(req.params.begin(), req.params.end());
    return Answer{200, Page({{"p q/1"}}, false)};
  });
  auto lister = ScriptedLister(peer);
  ASSERT_TRUE(lister);
  Logs logs;
  Collector got;
  auto args = Args(logs.logger, got.Handler(), 1000, "p q/0");
  args.prefix = "p q/";
  ASSERT_TRUE(lister->List(args));
  ASSERT_EQ(params.size(), 1u);
  EXPECT_EQ(params[0], (std::multimap<std::string, std::string>{
                           {"prefix", "p q/"}, {"max-keys", "1000"}, {"marker", "p q/0"}}));
  EXPECT_EQ(got.Keys(), std::vector<std::string>{"p+q%2F1"});
}

// The time of "k2" is in ISO form where an HTTP date is expected, so the object is left out and
// logged once. The batch size of 2 shows that it takes no place: were it counted, "k1" and "k2"
// would fill the first batch and "k3" would come in a second.
TEST(InnerVaboLister, ObjectWithBadTimeIsDroppedUncounted) {
  ListingStandIn peer([](const httplib::Request&, int) {
    return Answer{200, Page({{"k1"}, {"k2", "2020-09-13T12:26:40.000Z"}, {"k3"}}, false)};
  });
  auto lister = ScriptedLister(peer);
  ASSERT_TRUE(lister);
  Logs logs;
  Collector got;
  ASSERT_TRUE(lister->List(Args(logs.logger, got.Handler(), 2)));
  ASSERT_EQ(got.batches.size(), 1u);
  EXPECT_EQ(got.batches[0].keys, (std::vector<std::string>{"k1", "k3"}));
  EXPECT_EQ(got.batches[0].skip, 0);
  EXPECT_EQ(logs.sink->Count("failed to parse object metadata"), 1u);
}

// The first page of "top/" names the sub-prefix "top/sub dir/", which gets a listing of its own
// before the parent asks for its second page. The peer therefore answers by prefix and marker, not
// by request number.
TEST(InnerVaboLister, CommonPrefixesAreListedFromTheParentsMarker) {
  ListingStandIn peer([](const httplib::Request& req, int) {
    const std::string prefix = req.get_param_value("prefix");
    const std::string marker = req.has_param("marker") ? req.get_param_value("marker") : "";
    if (prefix == "top/") {
      if (marker == "top/0") return Answer{200, Page({{"top/a"}}, true, "top/0", "top/a", {"top/sub dir/"})};
      return Answer{200, Page({{"top/z"}}, false, "top/a")};
    }
    if (prefix == "top/sub dir/") return Answer{200, Page({{"top/sub dir/1"}}, false, marker)};
    // Any other prefix gets 404, so a sub-prefix sent encoded or joined wrongly would fail the
    // listing.
    return Answer{404, ""};
  });
  auto lister = ScriptedLister(peer);
  ASSERT_TRUE(lister);
  Logs logs;
  Collector got;
  auto args = Args(logs.logger, got.Handler(), 1000, "top/0");
  args.prefix = "top/";
  ASSERT_TRUE(lister->List(args)) << logs.sink->Text();
  // The nested batch comes first because the parent's "top/a" is still waiting: its batch has room
  // for 1000 and closes only at the end, together with "top/z".
  ASSERT_EQ(got.batches.size(), 2u);
  EXPECT_EQ(got.batches[0].prefix, "top/sub dir/");
  EXPECT_EQ(got.batches[0].keys, std::vector<std::string>{"top%2Fsub+dir%2F1"});
  EXPECT_EQ(got.batches[1].prefix, "top/");
  EXPECT_EQ(got.batches[1].keys, (std::vector<std::string>{"top%2Fa", "top%2Fz"}));
  // The nested listing starts from the marker of the parent's page, not from the top.
  EXPECT_EQ(peer.Markers(), (std::vector<std::string>{"top/0", "top/0", "top/a"}));
  EXPECT_EQ(logs.sink->Count("listing objects recursively done"), 1u);
}

// In the first case the nested listing gets 503 on every try. In the second the page names the
// parent's own prefix "p/" as a sub-prefix; the peer would answer it with the same page each time,
// so descending into it would never end, and the listing must fail instead.
TEST(InnerVaboLister, FailedNestedListingAbortsParent) {
  struct Case {
    const char* name;
    std::string commonPrefix;
  } cases[] = {
      {"nested fails", "p/bad/"},
      {"not below", "p/"},
  };
  for (const auto& c : cases) {
    ListingStandIn peer([&](const httplib::Request& req, int) {
      if (req.get_param_value("prefix") == "p/") return Answer{200, Page({{"p/k"}}, false, "", "", {c.commonPrefix})};
      return Answer{503, ""};  // the nested listing cannot go on
    });
    auto lister = ScriptedLister(peer);
    ASSERT_TRUE(lister);
    Logs logs;
    Collector got;
    auto args = Args(logs.logger, got.Handler());
    args.prefix = "p/";
    // Ignoring the failure would drop the sub-prefix's objects while reporting success.
    EXPECT_FALSE(lister->List(args)) << c.name;
    EXPECT_EQ(logs.sink->Count("sub-prefix list failed, abort parent listing"), 1u) << c.name << "\n"
                                                                                 << logs.sink->Text();
    // The parent's own object "p/k" was already read when the nested listing failed, and it must
    // not be handed on.
    for (const auto& b : got.batches) EXPECT_NE(b.prefix, "p/") << c.name;
  }
}

// The first page says it is truncated but names no NextMarker, so the position has to come from
// its last key. That key holds a blank and a plus, which makes a plain marker differ from an
// encoded one.
TEST(InnerVaboLister, WithoutNextMarkerTheNextPageStartsAtThePlainKey) {
  ListingStandIn peer([](const httplib::Request&, int n) {
    if (n == 0) return Answer{200, Page({{"dir/a b+c"}}, true)};
    return Answer{200, Page({{"dir/z"}}, false, "dir/a b+c")};
  });
  auto lister = ScriptedLister(peer);
  ASSERT_TRUE(lister);
  Logs logs;
  Collector got;
  auto args = Args(logs.logger, got.Handler());
  args.prefix = "dir/";
  ASSERT_TRUE(lister->List(args)) << logs.sink->Text();
  // The service compares the marker with keys as they are: its query encoding would start the
  // next page elsewhere.
  EXPECT_EQ(peer.Markers(), (std::vector<std::string>{"", "dir/a b+c"}));
  EXPECT_EQ(got.Keys(), (std::vector<std::string>{"dir%2Fa+b%2Bc", "dir%2Fz"}));
}

}  // namespace
}  // namespace lister::lister::innervabo
