#include "worker/pkg/transfer/innervabo/downloader.h"

#include <gtest/gtest.h>

#include <fstream>

#include "framework/cx_logger/builder.h"
#include "framework/fennic/curl_transport.h"
#include "testing/support/log_sink.h"
#include "testing/support/temp_dir.h"
#include "testing/vabo/standin.h"
#include "worker/pkg/transfer/transfertest/contract_testing.h"

namespace worker::transfer::innervabo {
namespace {

constexpr char kKeyId[] = "AKIDinner";
constexpr char kSecret[] = "inner-secret";
constexpr char kBucket[] = "src-1250000000";

// `server` stays null when the start fails, so tests that send requests assert it first.
struct Fixture {
  testing_support::TempDir dir{"innervabo-dl"};
  std::unique_ptr<testing_vabo::Server> server;
  std::shared_ptr<testing_support::LogSink> sink = std::make_shared<testing_support::LogSink>();
  std::atomic<int> heads{0};

  Fixture() {
    testing_vabo::Options o;
    o.credentials = {{kKeyId, kSecret}};
    o.buckets = {kBucket};
    o.auto_create_buckets = false;
    o.signing_form = testing_vabo::SigningForm::Internal;  // the internal canonicalisation only
    auto s = testing_vabo::Server::Start(o);
    if (!s) {
      // A fatal assertion cannot be used in a constructor, so the failure is recorded and the
      // constructor left.
      ADD_FAILURE() << s.error().Text();
      return;
    }
    server = std::move(*s);
    // Every job goes to the stand-in, naming the bucket's host.
    std::ofstream(dir.Path("user_config.yaml"))
        << "url: " << server->Endpoint() << "\nhost: " << kBucket << ".inner.ap-test.example.net\n";
  }

  // countHead captures the fixture, so the fixture must outlive each downloader built from these
  // options.
  Options Opts() {
    Options o;
    o.userConfigPath = dir.Path("user_config.yaml");
    o.counter = [](const cx_common::ContextPtr&, const TaskChunkNode& tn, fennic::BodyReaderPtr b) -> fennic::BodyReaderPtr {
      return transfertest::CountInto(tn.StatisticBytes, std::move(b));
    };
    o.countHead = [this](const std::string&) { ++heads; };
    o.logger = cx_logger::NewConsoleLogger(sink);
    return o;
  }
};

TEST(InnerVaboDownloader, KeepsTheSourceContractOnTheConfiguredEndpointAlwaysSigned) {
  Fixture f;
  ASSERT_TRUE(f.server);
  // The endpoint and bucket given here exist nowhere on the server: the reads below succeed only
  // if the settings file wins.
  auto d = New(kKeyId, kSecret, "ignored.example.net", "other-1", "job-1", f.Opts());
  ASSERT_TRUE(d.has_value()) << d.error().Text();
  EXPECT_EQ((*d)->client().UserConf().URL, f.server->Endpoint());
  std::string body(200000, '\0');
  // The letters repeat every 23 bytes, 'A' to 'W', so a range read from a wrong offset shows up
  // unless it is off by a multiple of 23.
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('A' + i % 23);
  auto put = (*d)->client().Object.Put(cx_common::Background(), "dir/inner obj", fennic::StringBody(body));
  ASSERT_TRUE(put.has_value()) << put.error().Text();

  Task t;
  t.TaskId = "job-1";
  t.FilePath = "dir/inner obj";
  t.Size = static_cast<int64_t>(body.size());
  auto st = transfertest::CheckTransInMem(**d, t, body);
  EXPECT_TRUE(st.has_value()) << st.error().Text();
  EXPECT_GE(f.heads.load(), 1);

  transfertest::CountingBucket bucket;
  // The null context exercises the fallback to the background one.
  auto meta = (*d)->DownloadMeta(nullptr, t, bucket);
  ASSERT_TRUE(meta.has_value());
  EXPECT_EQ(meta->header.Get("Etag"), "");  // never compared for these objects
  EXPECT_NE(meta->header.Get("Crc64"), "");

  // A 4xx is final; a missing object fails its HEAD once.
  const uint64_t before = f.server->RequestCount();
  t.FilePath = "missing";
  auto missing = (*d)->DownloadMeta(nullptr, t, bucket);
  ASSERT_FALSE(missing.has_value());
  EXPECT_FALSE((*d)->CheckErrorCanRetry(missing.error()));
  // One request in all, although the client is configured with a retry count of 3.
  EXPECT_EQ(f.server->RequestCount() - before, 1u);
  // The settings are read in New, not per request, so the line appears once.
  EXPECT_EQ(f.sink->Count("init from user config success"), 1u);
}

TEST(InnerVaboDownloader, WrongCredentialsAreRefusedByTheSignatureCheck) {
  Fixture f;
  ASSERT_TRUE(f.server);
  // New succeeds because it does not check the keys; the refusal comes with the first HEAD.
  auto d = New(kKeyId, "not-the-secret", "ep.example.net", kBucket, "job-1", f.Opts());
  ASSERT_TRUE(d.has_value());
  Task t;
  t.FilePath = "any";
  transfertest::CountingBucket bucket;
  auto meta = (*d)->DownloadMeta(nullptr, t, bucket);
  ASSERT_FALSE(meta.has_value());
  EXPECT_EQ(meta.error().PeerStatus(), 403);
}

TEST(InnerVaboDownloader, WithoutASettingsFileTheJobsEndpointIsUsed) {
  Fixture f;
  Options o = f.Opts();
  // The file does not exist, so URL and host must be built from the bucket and the endpoint. No
  // request is sent in this test.
  o.userConfigPath = f.dir.Path("absent.yaml");
  auto d = New(kKeyId, kSecret, "inner.ap-x.example.net", kBucket, "job-1", o);
  ASSERT_TRUE(d.has_value()) << d.error().Text();
  EXPECT_EQ((*d)->client().UserConf().URL, std::string("https://") + kBucket + ".inner.ap-x.example.net");
  EXPECT_EQ((*d)->client().UserConf().Host, std::string(kBucket) + ".inner.ap-x.example.net");
  // Checked before the next New, which goes through the settings again.
  EXPECT_EQ(f.sink->Count("init from user config fail, use default config"), 1u);
  // A slash cannot stand in a host name, so New must fail.
  EXPECT_FALSE(New(kKeyId, kSecret, "bad/endpoint", kBucket, "job-1", o).has_value());
  Options none = f.Opts();
  none.counter = nullptr;
  EXPECT_FALSE(New(kKeyId, kSecret, "inner.ap-x.example.net", kBucket, "job-1", none).has_value());
}

}  // namespace
}  // namespace worker::transfer::innervabo
