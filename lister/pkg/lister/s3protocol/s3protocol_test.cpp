#include "lister/pkg/lister/s3protocol/s3protocol.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lister/pkg/lister/aws/listing_fixture_testing.h"
#include "sources/s3/s3rver_peer_testing.h"

namespace lister::lister::s3protocol {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Answers every request with 200 and records the URLs (probes in these tests).
class RecordingTransport final : public fennic::Transport {
 public:
  // The list grows without a lock, so this transport suits one caller at a time, such as the
  // single probe of NewS3Lister. The body is present but empty, which gives the probe's read
  // something to drain.
  cx_common::Result<fennic::Response> Send(fennic::Request req) override {
    urls.push_back(req.url);
    fennic::Response r;
    r.status = 200;
    r.body = fennic::StringBody("");
    return r;
  }
  std::vector<std::string> urls;
};

// A pause of zero lets a listing that uses up all its tries end without waiting between them.
Options Outer() {
  Options o;
  o.innerMode = false;
  o.retry.pause = std::chrono::milliseconds(0);
  return o;
}

// Each case gives the endpoint text and region, then what must come out: TLS, path style, the host
// left for the client, the client's region and the probed URL. In the second case the bucket label
// and the path "/any" are gone from the host but still in the probe.
TEST(NewS3Lister, EndpointForms) {
  struct Case {
    std::string endpoint, region;
    bool tls, pathStyle;
    std::string host, signRegion, probe;
  } cases[] = {
      {"127.0.0.1:9000", "", false, true, "127.0.0.1:9000", "virtual-region", "http://127.0.0.1:9000"},
      {"https://bkt.s3.example.com:8443/any", "r1", true, false, "s3.example.com:8443", "r1",
       "https://bkt.s3.example.com:8443/any"},
      {"http://s3.example.com", "", false, true, "s3.example.com", "virtual-region", "http://s3.example.com"},
      {"bkt.s3.example.com", "", false, false, "s3.example.com", "virtual-region", "http://bkt.s3.example.com"},
      // The bucket only further on, or without the dot: path style.
      {"s3.bkt.example.com", "", false, true, "s3.bkt.example.com", "virtual-region", "http://s3.bkt.example.com"},
      {"bktx.example.com", "", false, true, "bktx.example.com", "virtual-region", "http://bktx.example.com"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endpoint);
    auto probe = std::make_shared<RecordingTransport>();
    Options o;
    o.innerMode = true;
    o.safeTransport = probe;
    auto l = NewS3Lister("AK", "SK", "bkt", c.endpoint, c.region, o);
    ASSERT_TRUE(l) << l.error().Text();
    // The configuration is read back from the finished client, so the changes made after the probe
    // are covered as well.
    const sources::s3::Config& cfg = (*l)->svc().config();
    EXPECT_EQ(cfg.tls, c.tls);
    EXPECT_EQ(cfg.pathStyle, c.pathStyle);
    EXPECT_EQ(cfg.endpoint, c.host);
    EXPECT_EQ(cfg.region, c.signRegion);
    EXPECT_EQ(cfg.transport, probe);  // the listing goes through the checked client too
    EXPECT_EQ(probe->urls, std::vector<std::string>{c.probe});
    EXPECT_EQ((*l)->endpoint(), c.endpoint);

    auto outer = NewS3Lister("AK", "SK", "bkt", c.endpoint, c.region, Outer());
    ASSERT_TRUE(outer);
    EXPECT_EQ(probe->urls.size(), 1u);  // no probe in outer mode
  }
}

// The first two refusals use outer mode, so they come from the argument checks and not from a
// probe. The third sets no safeTransport, which makes SourceTransport build the safe client
// itself.
TEST(NewS3Lister, Refusals) {
  auto empty = NewS3Lister("AK", "SK", "bkt", "", "", Outer());
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "invalid argument: no endpoint provided");

  // The bracket of the IPv6 host is never closed, so the endpoint does not parse.
  auto bad = NewS3Lister("AK", "SK", "bkt", "http://[::1", "", Outer());
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Text(), HasSubstr("invalid URL"));

  // Inner mode through the real safe client: a loopback endpoint has no public address.
  lister::listing_fixture::ListingStandIn s([](const httplib::Request&, int) { return lister::listing_fixture::Answer{200, ""}; });
  Options inner;
  inner.innerMode = true;
  auto refused = NewS3Lister("AK", "SK", "bkt", s.hostPort(), "", inner);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Text(),
              StartsWith("ssrf warning > invalid endpoint: http://" + s.hostPort() + " can not get public ip > "));
  // The closing space belongs to the message: NewS3Lister adds it after the text of the cause.
  EXPECT_THAT(refused.error().Text(), EndsWith(" "));
  EXPECT_TRUE(s.Markers().empty());  // the refused probe never reached the server
}

// The good key "ok" comes before the bad one, so an empty collector shows that no key is handed on
// before the whole page has decoded. In "x%zz" the two characters after the percent sign are not
// hex digits.
TEST(S3ProtocolLister, BadEscapeInLastKeyNamesTheKey) {
  lister::listing_fixture::ListingStandIn s([](const httplib::Request&, int) {
    return lister::listing_fixture::Answer{200, lister::listing_fixture::Page({"ok", "x%zz"}, "true")};
  });
  auto l = *NewS3Lister("AK", "SK", "bkt", s.hostPort(), "", Outer());
  lister::listing_fixture::Collector got;
  auto st = l->List(lister::listing_fixture::Args(cx_logger::Logger::Nop(), got.Handler(), 1));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "invalid URL escape in key \"x%zz\"");
  EXPECT_TRUE(got.Keys().empty());  // a page that says it is encoded and does not decode is not read
}

// The endpoint has neither a scheme nor the bucket in front, which leads to plain HTTP and path
// style. The recording transport goes into `transport`, the field that outer mode reads.
TEST(S3ProtocolLister, HostAndPortEndpointListsPathStyleOverHttp) {
  sources::s3::testpeer::S3rver server;
  ASSERT_EQ(server.error(), "");
  auto seen = std::make_shared<sources::s3::testpeer::LoopbackTransport>(server.port());
  Options o = Outer();
  o.transport = seen;
  auto l = NewS3Lister(sources::s3::testpeer::kS3rverKey, sources::s3::testpeer::kS3rverSecret, "proto-bkt",
                       server.hostPort(), "", o);
  ASSERT_TRUE(l);
  auto ctx = cx_common::Background();
  ASSERT_TRUE((*l)->svc().CreateBucket(ctx, "proto-bkt"));
  // The space and the plus sign test the encoding: "p/b c" must come out as "p%2Fb+c" and "p/d+e"
  // as "p%2Fd%2Be", so the two stay distinct. "q/z" lies outside the prefix and must not be
  // listed.
  for (const char* k : {"p/a", "p/b c", "p/d+e", "q/z"}) ASSERT_TRUE((*l)->svc().PutObject(ctx, "proto-bkt", k, "12"));

  auto sink = std::make_shared<lister::listing_fixture::LogSink>();
  lister::listing_fixture::Collector got;
  auto args = lister::listing_fixture::Args(cx_logger::NewConsoleLogger(sink), got.Handler(), 2);
  args.prefix = "p/";
  ASSERT_TRUE((*l)->List(args));
  // s3rver sends plain keys whatever was asked: they are handed on in the one encoded form.
  EXPECT_EQ(got.Keys(), (std::vector<std::string>{"p%2Fa", "p%2Fb+c", "p%2Fd%2Be"}));
  // Three keys, with 2 passed to Args above, arrive as two batches.
  ASSERT_EQ(got.batches.size(), 2u);
  EXPECT_EQ(got.batches[0].prefix, "p/");
  const auto urls = seen->Seen();
  ASSERT_FALSE(urls.empty());
  // Creating the bucket and storing the objects went through the same transport, so only the last
  // URL is sure to belong to the listing. The bucket stands in its path, not in its host.
  EXPECT_THAT(urls.back(), StartsWith("http://" + server.hostPort() + "/proto-bkt?encoding-type=url&max-keys=1000"));
  EXPECT_THAT(sink->Text(), HasSubstr("S3Protocol"));

  // A refused key: every pass fails with the 403 until the budget is spent.
  auto bad = *NewS3Lister("NOBODY", "SK", "proto-bkt", server.hostPort(), "", Outer());
  auto st = bad->List(lister::listing_fixture::Args(cx_logger::NewConsoleLogger(sink), got.Handler()));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().PeerStatus(), 403);
  // Both listings log to the same sink, so a count of one also shows that the first never ran out
  // of tries.
  EXPECT_EQ(sink->Count("max retry limit reached"), 1u);
}

}  // namespace
}  // namespace lister::lister::s3protocol
