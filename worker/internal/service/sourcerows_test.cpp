// The SrcService rows of the sources read through the S3 interface and of UFile: each service
// gets its member, built with the job's fields in the row's order.
#include <gtest/gtest.h>

#include "api/migrate_rpc_lister.pb.h"
#include "testing/kodo/standin.h"
#include "testing/support/redirect_transport.h"
#include "worker/internal/service/jobparts.h"
#include "worker/internal/service/service.h"
#include "worker/pkg/transfer/kodo/kodo.h"
#include "worker/pkg/transfer/ks3/ks3.h"
#include "worker/pkg/transfer/s3/s3.h"
#include "worker/pkg/transfer/s3protocol/s3protocol.h"
#include "worker/pkg/transfer/ufile/ufile.h"
#include "worker/pkg/transfer/uss/uss.h"
#include "framework/fennic/curl_transport.h"

namespace worker::service {
namespace {

::api::JobInfo Job(const std::string& service, const std::string& region, const std::string& bucket,
                   const std::string& endpoint = "") {
  ::api::JobInfo j;
  // Fills in what the rows under test read. The id and key are fixed, so a test can recognise them
  // in the built member; an omitted endpoint leaves kodoendpoint empty, which the S3Protocol error
  // case relies on.
  j.set_jobid("job-rows");
  j.set_srcservice(service);
  j.set_srcsecretid("the-id");
  j.set_srcsecretkey("the-key");
  j.set_srcregion(region);
  j.set_srcbucket(bucket);
  j.set_kodoendpoint(endpoint);
  return j;
}

// Builds members from the shared table and casts each to its concrete type, since New returns a
// general downloader. The ASSERT before each dereference matters: a failed Result or a null cast
// stops the test there instead of crashing it.
TEST(SourceRows, S3InterfaceMembersAndUFile) {
  for (const char* service : {"S3", "S3International"}) {
    auto d = Downloaders().New(Job(service, "eu-west-3", "bkt"));
    ASSERT_TRUE(d) << service << ": " << d.error().Text();
    auto s3 = std::dynamic_pointer_cast<transfer::s3::Downloader>(*d);
    ASSERT_TRUE(s3) << service;
    // Bucket and region both end up in the host name, so swapped arguments in the row would show
    // here.
    EXPECT_EQ(s3->client().ObjectURL("bkt", "k"), "https://bkt.s3.eu-west-3.amazonaws.com/k") << service;
    EXPECT_EQ(s3->client().config().credentials.accessKeyID, "the-id");
    EXPECT_FALSE(s3->rules().perFile);
  }

  // S3Protocol: the endpoint comes from KodoEndpoint, the signing region from SrcRegion.
  auto proto = Downloaders().New(Job("S3Protocol", "", "bkt", "https://bkt.minio.example.com:9000"));
  ASSERT_TRUE(proto) << proto.error().Text();
  auto p = std::dynamic_pointer_cast<transfer::s3::Downloader>(*proto);
  ASSERT_TRUE(p);
  // The endpoint's host already starts with the bucket, so the URL must not repeat it, and the
  // port must survive.
  EXPECT_EQ(p->client().ObjectURL("bkt", "k"), "https://bkt.minio.example.com:9000/k");
  // An empty SrcRegion turns into this fixed signing region.
  EXPECT_EQ(p->client().config().region, "virtual-region");
  EXPECT_TRUE(p->rules().perFile);
  // The region is set here, so the missing endpoint alone causes the error.
  auto noEndpoint = Downloaders().New(Job("S3Protocol", "r", "bkt"));
  ASSERT_FALSE(noEndpoint);
  EXPECT_EQ(noEndpoint.error().Text(), "invalid argument: no endpoint provided");

  auto ks3 = Downloaders().New(Job("KS3", "ks3-cn-shanghai.ksyuncs.com", "bkt"));
  ASSERT_TRUE(ks3) << ks3.error().Text();
  auto k = std::dynamic_pointer_cast<transfer::s3::Downloader>(*ks3);
  ASSERT_TRUE(k);
  // SrcRegion holds an endpoint for KS3, and the region is taken from it:
  // "ks3-cn-shanghai.ksyuncs.com" gives "SHANGHAI".
  EXPECT_EQ(k->client().config().region, "SHANGHAI");
  // The bare region name is refused, because the row expects an endpoint to derive it from.
  auto ks3Region = Downloaders().New(Job("KS3", "SHANGHAI", "bkt"));
  ASSERT_FALSE(ks3Region);
  EXPECT_EQ(ks3Region.error().Text(), "can not obtain region: endpoint=SHANGHAI");

  auto uf = Downloaders().New(Job("UFile", "cn-bj.ufileos.com", "ubkt"));
  ASSERT_TRUE(uf) << uf.error().Text();
  auto u = std::dynamic_pointer_cast<transfer::ufile::Downloader>(*uf);
  ASSERT_TRUE(u);
  // For UFile the SrcRegion field carries the file host.
  EXPECT_EQ(u->cfg().FileHost, "cn-bj.ufileos.com");
  EXPECT_EQ(u->cfg().BucketName, "ubkt");
  EXPECT_EQ(u->cfg().PublicKey, "the-id");

  // USS: the bucket before the region, which carries the CDN domain.
  auto us = Downloaders().New(Job("USS", "ussbkt.test.upcdn.net", "ussbkt"));
  ASSERT_TRUE(us) << us.error().Text();
  auto ud = std::dynamic_pointer_cast<transfer::uss::Downloader>(*us);
  ASSERT_TRUE(ud);
  EXPECT_EQ(ud->cdnDomain(), "http://ussbkt.test.upcdn.net");
  EXPECT_EQ(ud->client().Config().Bucket, "ussbkt");
  EXPECT_EQ(ud->client().Config().Operator, "the-id");
  // The client's password differs from the job's "the-key", so the secret is not passed through
  // unchanged.
  EXPECT_EQ(ud->client().Config().Password, "ed1efbf2451d22f5102d76ab165faa71");
}

TEST(SourceRows, KodoAsksTheBucketsRegionThroughTheTablesTransport) {
  // Started with the same id and key that Job() puts into the job.
  auto m = testing_kodo::Server::Start({"the-id", "the-key"});
  ASSERT_TRUE(m);
  m->AddBucket("kbkt", "z2");
  DownloaderTable table;
  PartsOptions po;
  po.transport = std::make_shared<testing_support::RedirectTransport>(m->base(), fennic::NewCurlTransport());
  RegisterDownloaders(table, po);
  auto d = table.New(Job("KODO", "z2", "kbkt"));
  ASSERT_TRUE(d) << d.error().Text();
  auto kd = std::dynamic_pointer_cast<transfer::s3::Downloader>(*d);
  ASSERT_TRUE(kd);
  // The Kodo area "z2" becomes the S3 region name "cn-south-1".
  EXPECT_EQ(kd->client().config().region, "cn-south-1");
  EXPECT_EQ(kd->rules().bucket, "kbkt");
  // Building the member costs exactly one lookup. The count is read before the next New call, so
  // it covers this job only.
  EXPECT_EQ(m->queries(), 1);
  auto area = table.New(Job("KODO", "z7", "kbkt"));
  ASSERT_FALSE(area);
  EXPECT_EQ(area.error().Text(), "invalid kodo area");
}

}  // namespace
}  // namespace worker::service
