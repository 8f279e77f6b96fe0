#include "lister/pkg/lister/oss/oss.h"

#include <gtest/gtest.h>

#include "lister/pkg/lister/listertest/source_table_testing.h"
#include "sources/s3/s3rver_peer_testing.h"
#include "testing/oss/oss.h"

namespace lister::lister::oss {
namespace {

namespace lf = ::lister::lister::listing_fixture;

struct OSSFixture : ::testing::Test {
  // The body runs after all member initializers, so `keys` and `standin` are ready here although
  // they are declared further down.
  OSSFixture() {
    for (const auto& k : keys) standin.store().Put("bkt", k, {"data", 1600000000});
  }
  // Only "oss-secret-9f2" matches the server's credentials; another secret lets a test provoke a
  // refusal. The zero pause keeps retries from slowing the tests.
  std::shared_ptr<OSSObjectLister> Make(const std::string& secret, const std::string& bucket = "bkt") {
    Options o;
    o.innerMode = false;
    o.tls = false;
    o.transport = std::make_shared<sources::s3::testpeer::LoopbackTransport>(standin.Port());
    o.retry.pause = std::chrono::milliseconds(0);
    auto l = NewOSSLister("AKID-oss", secret, "oss-cn-test.aliyuncs.com", bucket, o);
    EXPECT_TRUE(l) << l.error().Text();
    return *l;
  }
  std::vector<std::string> keys = listertest::AwkwardKeys();
  testing_oss::Server standin{{.credentials = {{"AKID-oss", "oss-secret-9f2"}}}};
  std::shared_ptr<lf::LogSink> sink = std::make_shared<lf::LogSink>();
  cx_logger::Logger logger = cx_logger::NewConsoleLogger(sink);
};

TEST_F(OSSFixture, SourceTable) {
  listertest::Source s;
  s.make = [this](const std::string& secret) { return std::static_pointer_cast<FileLister>(Make(secret)); };
  // Uses 503 as the failure that the listing is expected to retry, for as many GET requests as the
  // table asks.
  s.failPages = [this](int times) { standin.faults().Add({"GET", times, 503, "ServiceUnavailable", "injected fault"}); };
  s.secret = "oss-secret-9f2";
  s.refusal = "SignatureDoesNotMatch";
  listertest::ExpectSourceTable(s, keys, logger, *sink);
}

TEST_F(OSSFixture, AnEmptyPrefixListsTheSourcePrefixAndNamesItOnEveryBatch) {
  lf::Collector got;
  auto args = lf::Args(logger, got.Handler(), 1000);
  // args.prefix stays empty, so List has to take this one; the batch's prefix below shows that it
  // did.
  args.srcPrefix = "n0007";
  ASSERT_TRUE(Make("oss-secret-9f2")->List(args));
  ASSERT_EQ(got.batches.size(), 1u);
  EXPECT_EQ(got.batches[0].prefix, "n0007");
  // Of the stored keys only keys[7] lies under "n0007"; it is compared decoded, because batches
  // carry keys query-escaped.
  EXPECT_EQ(lf::Decoded(got.Keys()), std::vector<std::string>{keys[7]});
}

TEST(NewOSSLister, RefusesWhatTheClientRefuses) {
  // An empty `error` marks a case that must succeed. The lengths sit on both sides of the limits:
  // "ab" and 64 letters fail, "abc" and 63 letters pass.
  struct Case {
    std::string endpoint, bucket, error;
  } cases[] = {
      {"", "bkt", "endpoint or bucket empty"},
      {"oss-cn-hangzhou.aliyuncs.com", "", "endpoint or bucket empty"},
      {"oss-cn-hangzhou.aliyuncs.com", "ab", "bucket name ab is invalid"},
      {"oss-cn-hangzhou.aliyuncs.com", "-abc", "bucket name -abc is invalid"},
      {"oss-cn-hangzhou.aliyuncs.com", "abc-", "bucket name abc- is invalid"},
      {"oss-cn-hangzhou.aliyuncs.com", "Abc", "bucket name Abc is invalid"},
      {"oss-cn-hangzhou.aliyuncs.com", std::string(64, 'a'), "bucket name " + std::string(64, 'a') + " is invalid"},
      {"evil.example.com/x?y=", "bkt", "invalid endpoint \"evil.example.com/x?y=\": not a host name"},
      {"oss-cn-hangzhou.aliyuncs.com", "abc", ""},
      {"https://oss-cn-hangzhou.aliyuncs.com", std::string(63, 'a'), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endpoint + "|" + c.bucket);
    auto l = NewOSSLister("ak", "sk", c.endpoint, c.bucket);
    if (c.error.empty()) {
      ASSERT_TRUE(l) << l.error().Text();
      // Both accepted endpoints give the same URL form: the bare host takes "https" from the
      // default of Options::tls, the other from its own scheme.
      EXPECT_EQ((*l)->client().ObjectURL(c.bucket, ""), "https://" + c.bucket + ".oss-cn-hangzhou.aliyuncs.com/");
    } else {
      ASSERT_FALSE(l);
      EXPECT_EQ(l.error().Text(), c.error);
    }
  }
}

}  // namespace
}  // namespace lister::lister::oss
