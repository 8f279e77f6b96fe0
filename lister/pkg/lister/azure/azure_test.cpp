/*
 * Tests the Azure lister on three levels: against an emulator holding 2,500 blobs, against a
 * scripted loopback server, and against fixed answer bodies for parse errors. AzureEnv starts the
 * emulator and uploads the blobs once, on first use, and the AzureFixture tests share it while
 * each has its own log sink. Those tests only read from the container, so they can run in any
 * order. A failed set-up is kept as text, and SetUp then reports it in each fixture test.
 */
#include "lister/pkg/lister/azure/azure.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "framework/fennic/curl_transport.h"
#include "framework/fennic/escape.h"
#include "lister/pkg/lister/listertest/source_table_testing.h"
#include "sources/azure/azclient.h"
#include "sources/azure/azurite_peer_testing.h"
#include "sources/s3/s3rver_peer_testing.h"

namespace lister::lister::azure {
namespace {

namespace lf = ::lister::lister::listing_fixture;
namespace testpeer = ::sources::azure::testpeer;

// Fails the first `failures` requests as the network would, then sends the rest on.
class FlakyTransport final : public fennic::Transport {
 public:
  FlakyTransport(int failures, fennic::TransportPtr inner) : left_(failures), inner_(std::move(inner)) {}
  cx_common::Result<fennic::Response> Send(fennic::Request req) override {
    // fetch_sub returns the value before the subtraction: starting from 2, the calls that see 2
    // and 1 fail and the one that sees 0 goes through. The count then runs on below zero, which
    // still means success.
    if (left_.fetch_sub(1) > 0) return cx_common::Fail(cx_common::ErrorKind::kUnavailable, "injected fault: connection reset");
    return inner_->Send(std::move(req));
  }

 private:
  std::atomic<int> left_;
  fennic::TransportPtr inner_;
};

// One emulator and one container of 2,500 awkward blobs for every test of the program.
class AzureEnv {
 public:
  static AzureEnv& Get() {
    // Built at the first call and kept until the program ends, so the emulator outlives the tests
    // that use it.
    static AzureEnv env;
    return env;
  }
  // The members are initialised in this order before the constructor body runs, and that body
  // already needs the emulator's port and the keys.
  testpeer::Azurite azurite;
  std::vector<std::string> keys = listertest::AwkwardKeys();
  std::string setupError;

  // The production-style address of the account reaches the emulator through the loopback
  // transport, which keeps the account's host name in the Host header.
  fennic::TransportPtr Wire() { return std::make_shared<testpeer::EmulatorTransport>(azurite.port()); }

  // Each call builds a new lister, so tests can vary page size, key or transport without affecting
  // one another. A null transport means the emulator.
  std::shared_ptr<AzureBlobLister> Make(int32_t maxPerList, std::string key = testpeer::kAccountKey,
                                        fennic::TransportPtr transport = nullptr, std::string container = "cont1") {
    Options o;
    o.innerMode = false;
    o.maxPerList = maxPerList;
    o.transport = transport ? std::move(transport) : Wire();
    // Without a pause the tests that force up to sixteen failures do not wait between attempts.
    o.retry.pause = std::chrono::milliseconds(0);
    auto l = NewAzureBlobLister(testpeer::kAccount, key, container, "", o);
    EXPECT_TRUE(l) << l.error().Text();
    return *l;
  }

 private:
  // A constructor cannot return a failure, so each early exit leaves its reason in setupError.
  AzureEnv() {
    if (!azurite.error().empty()) {
      setupError = azurite.error();
      return;
    }
    // Made only for its container address; nothing is listed here, so the page size has no effect.
    auto l = Make(1000);
    const ContainerClient& c = l->client();
    // The lister only reads, so the set-up signs its own PUT requests with the same account and
    // key.
    auto signing = sources::azure::NewSigningTransport(
        *sources::azure::NewSharedKeyCredential(testpeer::kAccount, testpeer::kAccountKey), Wire());
    // Returns an empty text on success and otherwise the reason, which the workers store as it is.
    auto put = [&](const std::string& url, fennic::Headers headers) -> std::string {
      fennic::Request req;
      req.method = "PUT";
      req.url = url;
      req.headers = std::move(headers);
      req.body = fennic::StringBody("data");
      auto resp = signing->Send(std::move(req));
      if (!resp) return resp.error().Text();
      if (resp->status / 100 != 2) return "status " + std::to_string(resp->status) + " for " + url;
      return "";
    };
    {
      fennic::Request req;
      req.method = "PUT";
      req.url = c.info().containerURL + "?restype=container";
      req.headers.Set("Content-Length", "0");
      auto resp = signing->Send(std::move(req));
      if (!resp) {
        setupError = "container not made: " + resp.error().Text();
        return;
      }
      // Only 201 will do: the service answers 409 for a container that already exists, so the
      // set-up needs an emulator without "cont1".
      if (resp->status != 201) {
        auto body = fennic::ReadAll(*resp->body);
        setupError = "container not made: status " + std::to_string(resp->status) + " " + (body ? *body : "");
        return;
      }
    }
    std::atomic<size_t> next{0};
    std::mutex mu;
    std::vector<std::thread> workers;
    for (int w = 0; w < 6; ++w) {
      workers.emplace_back([&] {
        // Each next++ hands out an index once, so no blob is uploaded twice and none is left out.
        // Every worker stops at its first index past the end, which leaves the counter at 2,506
        // for 2,500 keys and six workers.
        for (size_t i = next++; i < keys.size(); i = next++) {
          // The names are awkward on purpose and must be escaped, or some would change the path of
          // the address.
          std::string err = put(c.info().containerURL + "/" + sources::azure::EscapePath(keys[i]),
                                {{"x-ms-blob-type", "BlockBlob"}});
          if (!err.empty()) {
            // Several workers may fail at once. The others carry on after an error, and the last
            // one stored is the one reported.
            std::lock_guard lock(mu);
            setupError = err;
          }
        }
      });
    }
    // The threads hold references to the locals above, so they must end before the constructor
    // returns. After the joins setupError can be read without the lock.
    for (auto& t : workers) t.join();
  }
};

struct AzureFixture : ::testing::Test {
  void SetUp() override {
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test lists a half-filled
    // container.
    if (!env.setupError.empty()) GTEST_FAIL() << env.setupError;
  }
  AzureEnv& env = AzureEnv::Get();
  // Declared before the logger, which is built from it; members are initialised in declaration
  // order.
  std::shared_ptr<lf::LogSink> sink = std::make_shared<lf::LogSink>();
  cx_logger::Logger logger = cx_logger::NewConsoleLogger(sink);
};

// All 2,500 blobs fit on one page, so the batches of 1000, 1000 and 500 are cut purely by the
// batch size.
TEST_F(AzureFixture, PagesOf5000ThroughSharedKey) {
  lf::Collector got;
  ASSERT_TRUE(env.Make(5000)->List(lf::Args(logger, got.Handler(), 1000)));
  ASSERT_EQ(got.batches.size(), 3u);
  EXPECT_EQ(got.batches[0].num, 1000);
  EXPECT_EQ(got.batches[1].num, 1000);
  EXPECT_EQ(got.batches[2].num, 500);
  // The collected keys are query-escaped, so they are decoded before being compared with the names
  // uploaded.
  EXPECT_EQ(lf::Decoded(got.Keys()), env.keys);
  // One page: every batch resumes at its start.
  for (const auto& b : got.batches) EXPECT_EQ(b.marker, "");
}

TEST_F(AzureFixture, SmallPagesResumeFromTheSecondBatchsPage) {
  // Seven does not divide 1000, so batches end in the middle of a page: key 999 closes the first
  // batch on the page that starts with key 994.
  constexpr int32_t kPage = 7;
  lf::Collector got;
  auto l = env.Make(kPage);
  ASSERT_TRUE(l->List(lf::Args(logger, got.Handler(), 1000)));
  ASSERT_EQ(got.batches.size(), 3u);
  EXPECT_EQ(got.batches[1].num, 1000);
  EXPECT_EQ(got.batches[2].num, 500);
  EXPECT_EQ(lf::Decoded(got.Keys()), env.keys);
  // An empty marker would restart from the first key, and the resumed listing below would prove
  // nothing.
  ASSERT_FALSE(got.batches[1].marker.empty());

  lf::Collector rest;
  ASSERT_TRUE(l->List(lf::Args(logger, rest.Handler(), 1000, got.batches[1].marker)));
  // The second batch ends with key 1999, on the page that starts with key 1995.
  const size_t pageStart = 1999 / kPage * kPage;
  // 1999 / 7 is 285 and 285 * 7 is 1995, so 505 keys come back. Keys 1995 to 1999 were already in
  // the second batch: resuming from a page marker may repeat keys but loses none.
  EXPECT_EQ(lf::Decoded(rest.Keys()), std::vector<std::string>(env.keys.begin() + pageStart, env.keys.end()));
}

TEST_F(AzureFixture, AnEmptyPrefixListsTheSourcePrefix) {
  lf::Collector got;
  auto args = lf::Args(logger, got.Handler(), 1000);
  // Args leaves the prefix empty, so this is the one that counts. It matches the ten keys at
  // indexes 10 to 19, which take four pages of three.
  args.srcPrefix = "n001";
  ASSERT_TRUE(env.Make(3)->List(args));
  ASSERT_FALSE(got.batches.empty());
  EXPECT_EQ(got.batches[0].prefix, "n001");
  EXPECT_EQ(lf::Decoded(got.Keys()), std::vector<std::string>(env.keys.begin() + 10, env.keys.begin() + 20));
}

TEST_F(AzureFixture, AWrongKeyIsTheServicesRefusalWithoutTheKey) {
  // Well-formed, but not the account's.
  const std::string wrong = "d3Jvbmcta2V5LXdyb25nLWtleS13cm9uZy1rZXktMTIzNA==";
  lf::Collector got;
  // The key is valid base64, so the lister is built without complaint and the refusal comes from
  // the emulator when the request is signed wrongly.
  auto st = env.Make(1000, wrong)->List(lf::Args(logger, got.Handler(), 1000));
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("AuthorizationFailure"), std::string::npos) << st.error().Text();
  // Error texts tend to end up in logs, so neither the key used nor the real one may appear in
  // them.
  EXPECT_EQ(st.error().Text().find(wrong), std::string::npos);
  EXPECT_EQ(st.error().Text().find(testpeer::kAccountKey), std::string::npos);
  EXPECT_TRUE(got.batches.empty());
}

// Sixteen failed requests in a row end the listing with the last error; fifteen are survived.
TEST_F(AzureFixture, SixteenFailuresEndTheListing) {
  {
    lf::Collector got;
    // The first fifteen requests fail and the sixteenth reaches the emulator. With everything on
    // one page, all the failures fall in a row before any blob has been handed over.
    auto flaky = std::make_shared<FlakyTransport>(kAzureMaxRetry - 1, env.Wire());
    ASSERT_TRUE(env.Make(5000, testpeer::kAccountKey, flaky)->List(lf::Args(logger, got.Handler(), 1000)));
    EXPECT_EQ(lf::Decoded(got.Keys()), env.keys);
  }
  {
    lf::Collector got;
    // One failure more uses up the allowance. A seventeenth request would have succeeded, so a
    // listing that tried once too often would fail this test.
    auto flaky = std::make_shared<FlakyTransport>(kAzureMaxRetry, env.Wire());
    auto st = env.Make(5000, testpeer::kAccountKey, flaky)->List(lf::Args(logger, got.Handler(), 1000));
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().Text().find("injected fault"), std::string::npos);
    EXPECT_TRUE(got.batches.empty());
  }
}

// Only construction is tested, and nothing is listed. An empty error text marks a case that must
// succeed, whose container address is then compared; otherwise the whole message must match. The
// refused names show why the checks exist: "@" would turn "acct" into user information and make
// the rest the host, and a "/" in the suffix would push text into the path.
TEST(NewAzureBlobLister, ChecksItsTextsAndBuildsTheServiceAddress) {
  struct Case {
    std::string account, key, container, suffix, wantURL, error;
  } cases[] = {
      {"acct", "a2V5", "c1", "", "https://acct.blob.core.windows.net/c1", ""},
      {"acct", "a2V5", "c1", "core.chinacloudapi.cn", "https://acct.blob.core.chinacloudapi.cn/c1", ""},
      {"acct", "not base64!", "c1", "", "",
       "failed to create shared key credential for Azure Blob, your account key is not well-formed, must be a "
       "base64-encoded string. err=decode account key: illegal base64 data (11 characters)"},
      {"acct", "a2V5", "c1", "evil.example.com/x?", "", "invalid endpoint \"acct.blob.evil.example.com/x?\": not a host name"},
      {"acct@evil.example.com", "a2V5", "c1", "", "", "invalid account name \"acct@evil.example.com\""},
      {"acct", "a2V5", "../c1", "", "", "invalid container name \"../c1\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.account + "|" + c.suffix);
    auto l = NewAzureBlobLister(c.account, c.key, c.container, c.suffix);
    if (c.error.empty()) {
      ASSERT_TRUE(l) << l.error().Text();
      EXPECT_EQ((*l)->client().info().containerURL, c.wantURL);
    } else {
      ASSERT_FALSE(l);
      EXPECT_EQ(l.error().Text(), c.error);
    }
  }
}

}  // namespace
}  // namespace lister::lister::azure

namespace lister::lister::azure {
namespace {

// Names the service cannot carry in XML come percent-encoded, said so by the element; they are
// handed as the blob's name, query-escaped once.
TEST(AzureListing, EncodedNamesAreDecodedAndPagesFollowTheNextMarker) {
  ::lister::lister::listing_fixture::ListingStandIn s([](const httplib::Request& req, int n) {
    const std::string head = "<?xml version=\"1.0\" encoding=\"utf-8\"?><EnumerationResults ContainerName=\"cont1\"><Blobs>";
    auto blob = [](const std::string& name, bool encoded) {
      return std::string("<Blob><Name") + (encoded ? " Encoded=\"true\"" : "") + ">" + name +
             "</Name><Properties><Last-Modified>Sun, 13 Sep 2020 12:26:40 GMT</Last-Modified>"
             "<Content-Length>7</Content-Length></Properties></Blob>";
    };
    // The first page goes only to a first request without a marker, and anything else gets the
    // last page. A lister that sent a marker too early would therefore return only "z".
    if (n == 0 && !req.has_param("marker")) {
      return ::lister::lister::listing_fixture::Answer{
          200, head + blob("a%01b", true) + blob("plain", false) + "</Blobs><NextMarker>2!opaque==</NextMarker></EnumerationResults>"};
    }
    // The empty NextMarker element reads as an empty text, which ends the listing.
    return ::lister::lister::listing_fixture::Answer{
        200, head + blob("z", false) + "</Blobs><NextMarker /></EnumerationResults>"};
  });
  Options o;
  o.innerMode = false;
  o.transport = std::make_shared<::sources::s3::testpeer::LoopbackTransport>(s.port());
  o.retry.pause = std::chrono::milliseconds(0);
  auto l = NewAzureBlobLister("acct", "a2V5", "cont1", "", o);
  ASSERT_TRUE(l);
  auto sink = std::make_shared<::lister::lister::listing_fixture::LogSink>();
  ::lister::lister::listing_fixture::Collector got;
  // A batch size of two equals the number of blobs on the first page, so the batches split exactly
  // at the page boundary.
  ASSERT_TRUE((*l)->List(::lister::lister::listing_fixture::Args(cx_logger::NewConsoleLogger(sink), got.Handler(), 2)));
  // The first name is decoded to a real 0x01 byte and then escaped once for the handler, giving
  // "a%01b" again. Had the decoding been left out, it would show as "a%2501b".
  EXPECT_EQ(got.Keys(), (std::vector<std::string>{"a%01b", "plain", "z"}));
  // The server decodes the query, so this shows that the token survives the encoding in the
  // request unchanged.
  EXPECT_EQ(s.Markers(), (std::vector<std::string>{"", "2!opaque=="}));
  ASSERT_EQ(got.batches.size(), 2u);
  EXPECT_EQ(got.batches[0].marker, "");  // cut from the first page
  // Batch markers are handed out query-escaped: "!" becomes %21 and "=" becomes %3D, while the
  // service was sent the plain token.
  EXPECT_EQ(got.batches[1].marker, "2%21opaque%3D%3D");
  EXPECT_EQ(got.objects[2]->Size, 7);
  // 1600000000 seconds after 1970 is 12:26:40 GMT on 13 September 2020, the time in the scripted
  // answer.
  EXPECT_EQ(got.objects[2]->LastModified, cx_common::WallTime(std::chrono::seconds(1600000000)));
}

// Answers every request with one body.
class BodyTransport final : public fennic::Transport {
 public:
  explicit BodyTransport(std::string body) : body_(std::move(body)) {}
  cx_common::Result<fennic::Response> Send(fennic::Request) override {
    fennic::Response resp;
    resp.status = 200;
    resp.body = fennic::StringBody(body_);
    return resp;
  }

 private:
  const std::string body_;
};

// A segment whose answer does not read fails with what did not, and gives no blobs.
TEST(AzureListing, ASegmentThatDoesNotReadFails) {
  // Wraps one property in an otherwise well-formed answer, so that only this property can cause
  // the failure.
  auto blob = [](const std::string& inner) {
    return "<EnumerationResults><Blobs><Blob><Name>a</Name><Properties>" + inner +
           "</Properties></Blob></Blobs></EnumerationResults>";
  };
  // The lengths fail for different reasons: "12x" has a leftover character, "-1" parses but is
  // negative, and the twenty nines exceed 64 bits. The dates name a zone other than GMT and a day
  // just past 11 April 2262, where a signed 64-bit count of nanoseconds since 1970 ends.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"<<<", "failed to parse the listing answer: "},
      {"<Other/>", "no EnumerationResults"},
      {"<EnumerationResults><Blobs><Blob><Name Encoded=\"true\">%zz</Name></Blob></Blobs></EnumerationResults>",
       "blob name \"%zz\""},
      {blob("<Content-Length>12x</Content-Length>"), "Content-Length \"12x\""},
      {blob("<Content-Length>-1</Content-Length>"), "Content-Length \"-1\""},
      {blob("<Content-Length>99999999999999999999</Content-Length>"), "Content-Length \"99999999999999999999\""},
      {blob("<Last-Modified>Sun, 13 Sep 2020 12:26:40 CET</Last-Modified>"), "Last-Modified"},
      {blob("<Last-Modified>Sat, 12 Apr 2262 00:00:00 GMT</Last-Modified>"), "Last-Modified"},
  };
  for (const auto& [body, text] : cases) {
    // The client is built directly on the fixed answer, without signing or the retries of a
    // listing, so one call shows the parse error itself.
    ContainerClient c(azureContainerInfo{"acct", "cont1", "https://acct.blob.example.com",
                                         "https://acct.blob.example.com/cont1"},
                      std::make_shared<BodyTransport>(body));
    auto page = c.ListBlobsFlatSegment(cx_common::Background(), "", "", 10);
    ASSERT_FALSE(page) << body;
    EXPECT_NE(page.error().Text().find(text), std::string::npos) << page.error().Text();
  }
}

}  // namespace
}  // namespace lister::lister::azure
