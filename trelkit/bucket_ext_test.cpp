// Bucket basics, GetMeta, the unfinished-upload listings, the part order and the service's
// bucket list, judged from the stand-in's journal.
#include "trelkit/bucket_ext.h"

#include <gtest/gtest.h>

#include "trelkit/client.h"
#include "trelkit/ops_testing.h"
#include "trelkit/service.h"

namespace trelkit {
namespace {

using testutil::BodyFault;
using testutil::StatusFault;
using ::testing_vabo::JournalEntry;

::testing_vabo::FaultSpec PathFault(std::string method, std::string path, int status) {
  // StatusFault takes the method, how many requests to hit and the status. Setting the path
  // narrows the fault to one target, so that a single read among the many GETs of GetMeta can be
  // made to fail.
  auto f = StatusFault(std::move(method), 1, status);
  f.path = std::move(path);
  return f;
}

// GoogleTest builds a new fixture for each test, so every test starts its own SetUp and holds its
// own ops_.
class BucketExtTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::testing_vabo::Options o;
    o.listeners = {"service"};
    // The region and the two flags come back through the HEAD answer; the GetMeta test expects
    // exactly these values.
    o.bucket_region = "ap-standin";
    o.bucket_maz = true;
    o.bucket_ofs = true;
    o.documents = true;
    ops_ = testutil::StartOps(std::move(o));
    // The lines below dereference the server. A fatal failure here leaves SetUp, and GoogleTest
    // then skips the test body.
    ASSERT_TRUE(ops_.server);
    // Service calls go to a listener of their own, so the journal can tell them from bucket calls.
    ops_.client->BaseURL.ServiceURL = *Url::Parse(ops_.server->Endpoint("service"));
    // Three attempts in total, not three repeats after the first. The 503 case in
    // IsExistTellsAbsentFromFailed depends on this number.
    ops_.client->Conf.RetryOpt.Count = 3;
  }
  Client& client() { return *ops_.client; }
  // Hands over the requests seen since the previous call and empties the journal, so the counts in
  // a test are relative to the last Take().
  std::vector<JournalEntry> Take() {
    auto j = ops_.server->Journal();
    ops_.server->ClearJournal();
    return j;
  }
  testutil::Ops ops_;
};

// Sends one creation without options and one with them, then compares the two journal entries.
TEST_F(BucketExtTest, PutSendsTheCreationDocumentOnlyWhenGiven) {
  ASSERT_TRUE(client().Bucket.Put(nullptr));
  BucketPutOptions o;
  o.XVaboACL = "private";
  // The braces fill the members in the order of declaration: BucketAZConfig gets "MAZ" and
  // BucketArchConfig gets "OFS".
  o.CreateBucketConfiguration = CreateBucketConfiguration{"MAZ", "OFS"};
  ASSERT_TRUE(client().Bucket.Put(nullptr, &o));
  auto j = Take();
  ASSERT_EQ(j.size(), 2u);
  EXPECT_EQ(j[0].method, "PUT");
  EXPECT_EQ(j[0].target, "/");
  // A PUT without a document still states its length, as zero.
  EXPECT_EQ(j[0].Header("Content-Length"), "0");
  EXPECT_EQ(j[0].body_length, 0u);
  EXPECT_EQ(j[1].body,
            "<CreateBucketConfiguration><BucketAZConfig>MAZ</BucketAZConfig><BucketArchConfig>OFS</BucketArchConfig>"
            "</CreateBucketConfiguration>");
  EXPECT_EQ(j[1].content_md5, "ok");
  EXPECT_EQ(j[1].Header("x-vabo-acl"), "private");
  for (const auto& e : j) EXPECT_EQ(e.signature, "ok");
}

TEST_F(BucketExtTest, IsExistTellsAbsentFromFailed) {
  ASSERT_TRUE(ops_.server->AddFault(StatusFault("HEAD", 1, 404)));
  auto absent = client().Bucket.IsExist(nullptr);
  // The call itself succeeds; the absence is in the value it holds, checked on the next line.
  ASSERT_TRUE(absent) << absent.error().Text();
  EXPECT_FALSE(*absent);

  ASSERT_TRUE(ops_.server->AddFault(StatusFault("HEAD", 1, 403)));
  auto denied = client().Bucket.IsExist(nullptr);
  ASSERT_FALSE(denied);
  ASSERT_NE(AsErrorResponse(denied.error()), nullptr);
  EXPECT_EQ(AsErrorResponse(denied.error())->StatusCode(), 403);
  EXPECT_EQ(Take().size(), 2u);  // neither is retried

  // 503 on every attempt: the pipeline's last answer, after Count attempts.
  ASSERT_TRUE(ops_.server->AddFault(StatusFault("HEAD", 3, 503)));
  auto busy = client().Bucket.IsExist(nullptr);
  ASSERT_FALSE(busy);
  ASSERT_NE(AsErrorResponse(busy.error()), nullptr);
  EXPECT_EQ(AsErrorResponse(busy.error())->StatusCode(), 503);
  // After the attempts run out the caller gets the service's own 503 and not an error that wraps
  // the retries.
  EXPECT_EQ(AsRetryError(busy.error()), nullptr);
  EXPECT_EQ(Take().size(), 3u);

  // The three faults were used up by the three attempts above, so this HEAD gets the normal
  // answer. With a higher retry count the previous call would have succeeded instead.
  auto there = client().Bucket.IsExist(nullptr);
  ASSERT_TRUE(there);
  EXPECT_TRUE(*there);
}

// Feeds prepared documents to the reads, checks the decoded members and at the end compares the
// request targets in the order of the calls.
TEST_F(BucketExtTest, ListingsAclAndAcceleration) {
  // The unfinished-upload listing reads its prefixes from the "CommonPrefixs" wrapper.
  ASSERT_TRUE(ops_.server->AddFault(BodyFault(
      "GET", "/?uploads*",
      "<ListMultipartUploadsResult><Bucket>b-1</Bucket><Encoding-Type>url</Encoding-Type><MaxUploads>2</MaxUploads>"
      "<IsTruncated>true</IsTruncated><NextKeyMarker>k</NextKeyMarker><NextUploadIdMarker>u</NextUploadIdMarker>"
      "<Upload><Key>a</Key><UploadId>u1</UploadId><Initiator><ID>i</ID></Initiator><Owner><ID>o</ID></Owner>"
      "</Upload><CommonPrefixs><Prefix>dir/</Prefix></CommonPrefixs><CommonPrefixes><Prefix>not/</Prefix>"
      "</CommonPrefixes></ListMultipartUploadsResult>")));
  ListMultipartUploadsOptions lo;
  lo.Delimiter = "/";
  lo.MaxUploads = 2;
  auto up = client().Bucket.ListMultipartUploads(nullptr, &lo);
  ASSERT_TRUE(up) << up.error().Text();
  // The prepared body also has a "CommonPrefixes" wrapper with "not/", which must not turn up
  // here.
  EXPECT_EQ(up->Result.CommonPrefixes, std::vector<std::string>{"dir/"});
  EXPECT_EQ(up->Result.EncodingType, "url");
  EXPECT_EQ(up->Result.MaxUploads, 2);
  EXPECT_TRUE(up->Result.IsTruncated);
  EXPECT_EQ(up->Result.NextUploadIDMarker, "u");
  ASSERT_EQ(up->Result.Uploads.size(), 1u);
  EXPECT_EQ(up->Result.Uploads[0].UploadID, "u1");
  EXPECT_EQ(up->Result.Uploads[0].Initiator->ID, "i");

  // Versions.
  ASSERT_TRUE(ops_.server->AddFault(BodyFault(
      "GET", "/?versions*",
      "<ListVersionsResult><Name>b-1</Name><MaxKeys>5</MaxKeys><Version><Key>a</Key><VersionId>v1</VersionId>"
      "<IsLatest>true</IsLatest><Size>3</Size></Version><DeleteMarker><Key>b</Key><VersionId>v2</VersionId>"
      "</DeleteMarker><CommonPrefixes><Prefix>p/</Prefix></CommonPrefixes></ListVersionsResult>")));
  BucketGetObjectVersionsOptions vo;
  // The blank shows how query values are encoded: the target below carries it as "a+b".
  vo.KeyMarker = "a b";
  vo.MaxKeys = 5;
  auto v = client().Bucket.GetObjectVersions(nullptr, &vo);
  ASSERT_TRUE(v) << v.error().Text();
  ASSERT_EQ(v->Result.Version.size(), 1u);
  EXPECT_TRUE(v->Result.Version[0].IsLatest);
  EXPECT_EQ(v->Result.Version[0].Size, 3);
  ASSERT_EQ(v->Result.DeleteMarker.size(), 1u);
  // Versions and delete markers land in separate lists, although the service sends them side by
  // side in one document.
  EXPECT_EQ(v->Result.DeleteMarker[0].VersionId, "v2");
  EXPECT_EQ(v->Result.CommonPrefixes, std::vector<std::string>{"p/"});

  // The ACL: the grant of another account becomes its header.
  ASSERT_TRUE(ops_.server->AddFault(BodyFault(
      "GET", "/?acl",
      "<AccessControlPolicy><Owner><ID>vrn::iam::user/1:user/1</ID></Owner><AccessControlList><Grant>"
      "<Grantee type=\"CanonicalUser\"><ID>vrn::iam::user/1:user/1</ID></Grantee><Permission>FULL_CONTROL</Permission>"
      "</Grant><Grant><Grantee type=\"CanonicalUser\"><ID>vrn::iam::user/2:user/2</ID></Grantee>"
      "<Permission>READ</Permission></Grant></AccessControlList></AccessControlPolicy>")));
  auto acl = client().Bucket.GetACL(nullptr);
  ASSERT_TRUE(acl) << acl.error().Text();
  ASSERT_EQ(acl->Result.AccessControlList.size(), 2u);
  EXPECT_EQ(acl->Result.Owner.ID, "vrn::iam::user/1:user/1");
  EXPECT_EQ(acl->Result.AccessControlList[1].Grantee->Type, "CanonicalUser");
  // The READ grant names user/2 while the owner is user/1, so it is turned into a header on the
  // response.
  EXPECT_EQ(acl->Response->Header.Get("x-vabo-grant-read"), "id=\"vrn::iam::user/2:user/2\"");
  EXPECT_EQ(acl->Response->Header.Get("x-vabo-acl"), "private");
  EXPECT_FALSE(acl->Response->Header.Has("x-vabo-grant-full-control"));  // the owner's own grant

  // Region and acceleration.
  ASSERT_TRUE(ops_.server->AddFault(BodyFault("GET", "/?location", "<LocationConstraint>ap-x</LocationConstraint>")));
  auto loc = client().Bucket.GetLocation(nullptr);
  ASSERT_TRUE(loc) << loc.error().Text();
  EXPECT_EQ(loc->Result.Location, "ap-x");
  BucketPutAccelerateOptions acc{"Enabled", "VABO"};
  ASSERT_TRUE(client().Bucket.PutAccelerate(nullptr, &acc));
  auto acc_back = client().Bucket.GetAccelerate(nullptr);
  ASSERT_TRUE(acc_back) << acc_back.error().Text();
  EXPECT_EQ(acc_back->Result.Status, "Enabled");
  EXPECT_EQ(acc_back->Result.Type, "VABO");

  auto j = Take();
  // Six requests: uploads, versions, ACL, location, and the write and read of the acceleration.
  ASSERT_EQ(j.size(), 6u);
  // Only the two options that were set appear, and the slash is escaped as %2F. Prefix, the
  // markers and the encoding type were empty and are left out.
  EXPECT_EQ(j[0].target, "/?uploads&delimiter=%2F&max-uploads=2");
  EXPECT_EQ(j[1].target, "/?versions&key-marker=a+b&max-keys=5");
  EXPECT_EQ(j[2].target, "/?acl");
  EXPECT_EQ(j[3].target, "/?location");
  EXPECT_EQ(j[4].body, "<AccelerateConfiguration><Status>Enabled</Status><Type>VABO</Type></AccelerateConfiguration>");
  EXPECT_EQ(j[4].content_md5, "ok");
}

// Sends the two ways of stating an ACL one at a time, so that each request shows what its own part
// contributes.
TEST_F(BucketExtTest, PutACLSendsItsHeadersAndItsDocument) {
  BucketPutACLOptions o;
  o.Header = ACLHeaderOptions{};
  o.Header->XVaboGrantRead = "id=\"vrn::iam::user/2:user/2\"";
  { auto r = client().Bucket.PutACL(nullptr, &o); ASSERT_TRUE(r) << r.error().Text(); }
  // Without this reset the second request would carry the grant header too, and the last check of
  // the test would fail.
  o.Header.reset();
  o.Body = ACLXml{.Owner = Owner{.ID = "vrn::iam::user/1:user/1"},
                  .AccessControlList = {ACLGrant{ACLGrantee{.Type = "CanonicalUser", .ID = "vrn::iam::user/2:user/2"}, "READ"}}};
  { auto r = client().Bucket.PutACL(nullptr, &o); ASSERT_TRUE(r) << r.error().Text(); }
  auto j = Take();
  ASSERT_EQ(j.size(), 2u);
  EXPECT_EQ(j[0].target, "/?acl");
  EXPECT_EQ(j[0].Header("x-vabo-grant-read"), "id=\"vrn::iam::user/2:user/2\"");
  // Headers alone make a request without a document.
  EXPECT_EQ(j[0].Header("Content-Length"), "0");
  EXPECT_EQ(j[1].body,
            "<AccessControlPolicy><Owner><ID>vrn::iam::user/1:user/1</ID></Owner><AccessControlList><Grant>"
            "<Grantee type=\"CanonicalUser\"><ID>vrn::iam::user/2:user/2</ID></Grantee><Permission>READ</Permission>"
            "</Grant></AccessControlList></AccessControlPolicy>");
  EXPECT_EQ(j[1].content_md5, "ok");
  EXPECT_FALSE(j[1].HasHeader("x-vabo-grant-read"));
}

// A grantee's attribute names are caller text that ends up inside a tag, so a name with blanks and
// quotes has to stop the call.
TEST_F(BucketExtTest, PutACLRefusesCallerTextAsAnAttributeName) {
  // The bucket document is the object one: a grantee's free attribute names must be XML names.
  BucketPutACLOptions o;
  o.Body = ACLXml{.AccessControlList = {ACLGrant{ACLGrantee{.TypeAttr = {{"a b=\"x\" evil", "v"}}}, "READ"}}};
  auto r = client().Bucket.PutACL(nullptr, &o);
  ASSERT_FALSE(r);
  // rfind with position 0 matches only at the start of the text, so this tests a prefix and lets
  // the message go on after the name.
  EXPECT_EQ(r.error().Text().rfind("invalid XML attribute name \"a b=\"x\" evil\"", 0), 0u) << r.error().Text();
  // The refusal comes while the document is being built, before a request leaves.
  EXPECT_TRUE(Take().empty());  // nothing sent
}

// The order must match the reads in GetMeta: entry i here is compared with journal entry i + 1, as
// entry 0 is the HEAD.
const char* const kMetaReads[] = {"/?encryption", "/?acl",     "/?website",             "/?logging",
                                  "/?cors",       "/?versioning", "/?lifecycle",        "/?intelligent-tiering",
                                  "/?tagging",    "/?object-lock", "/?replication"};

TEST_F(BucketExtTest, GetMetaOnACustomDomain) {
  // Without a bucket name of the "<name>-<digits>" form nothing is sent.
  for (std::string_view name : {"", "plain", "name-12a"}) {
    auto r = client().Bucket.GetMeta(nullptr, name);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().Text(), "you must provide bucket-appid param in using custom domain");
  }
  EXPECT_TRUE(Take().empty());

  // A bare bucket: the HEAD, then the eleven reads in order, each answered 404.
  auto m = client().Bucket.GetMeta(nullptr, "name-125");
  // Eleven 404 answers do not make the call fail; they leave the members absent, as checked
  // further down.
  ASSERT_TRUE(m) << m.error().Text();
  auto j = Take();
  // One HEAD and eleven reads.
  ASSERT_EQ(j.size(), 12u);
  EXPECT_EQ(j[0].method, "HEAD");
  for (size_t i = 0; i < std::size(kMetaReads); ++i) {
    EXPECT_EQ(j[i + 1].method, "GET");
    EXPECT_EQ(j[i + 1].target, kMetaReads[i]);
    EXPECT_EQ(j[i + 1].status, 404);
  }
  const auto& r = m->Result;
  EXPECT_EQ(r.BucketName, "name-125");
  // This is the region given in SetUp, which reached the result through a response header.
  EXPECT_EQ(r.Location, "ap-standin");
  EXPECT_EQ(r.BucketUrl, BucketURLText("https", "name-125", "ap-standin"));
  EXPECT_TRUE(r.MAZ);
  EXPECT_TRUE(r.OFS);
  EXPECT_FALSE(r.Encryption || r.ACL || r.Website || r.Logging || r.CORS || r.Versioning || r.Lifecycle ||
               r.IntelligentTiering || r.Tagging || r.ObjectLock || r.Replication);
  ASSERT_NE(m->Response, nullptr);
  EXPECT_EQ(m->Response->StatusCode, 404);  // the answer of the last read

  // A configured member is there.
  BucketPutTaggingOptions tags;
  // One stored configuration is enough to show that a read with an answer fills its member.
  tags.TagSet = {{"k", "v"}};
  ASSERT_TRUE(client().Bucket.PutTagging(nullptr, &tags));
  auto with = client().Bucket.GetMeta(nullptr, "name-125");
  ASSERT_TRUE(with) << with.error().Text();
  ASSERT_TRUE(with->Result.Tagging);
  EXPECT_EQ(with->Result.Tagging->TagSet.size(), 1u);
  // Drops the requests of PutTagging and the second GetMeta, so that the count below covers the
  // refused call alone.
  Take();

  // A 403 on the tagging read ends the gathering there.
  ASSERT_TRUE(ops_.server->AddFault(PathFault("GET", "/?tagging", 403)));
  auto denied = client().Bucket.GetMeta(nullptr, "name-125");
  ASSERT_FALSE(denied);
  ASSERT_NE(AsErrorResponse(denied.error()), nullptr);
  EXPECT_EQ(AsErrorResponse(denied.error())->StatusCode(), 403);
  j = Take();
  // The HEAD and nine reads. Object lock and replication come after tagging and are not asked for.
  ASSERT_EQ(j.size(), 10u);
  EXPECT_EQ(j.back().target, "/?tagging");

  // No bucket URL at all.
  client().BaseURL.BucketURL.reset();
  auto none = client().Bucket.GetMeta(nullptr, "name-125");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "BucketURL is empty");
}

// Covers two things: keys in an uploads listing are handed on undecoded, and ObjectList puts parts
// in order.
TEST_F(BucketExtTest, UnfinishedUploadsAndPartOrder) {
  // The plus sign makes the two listings differ: it stays "a+b" in the plain one and reads "a%2Bb"
  // when URL encoding is requested.
  auto init = client().Object.InitiateMultipartUpload(nullptr, "a+b");
  ASSERT_TRUE(init) << init.error().Text();
  auto plain = client().Object.ListUploads(nullptr);
  ASSERT_TRUE(plain) << plain.error().Text();
  ObjectListUploadsOptions o;
  o.EncodingType = "url";
  auto encoded = client().Object.ListUploads(nullptr, &o);
  ASSERT_TRUE(encoded) << encoded.error().Text();
  ASSERT_EQ(encoded->Result.Upload.size(), 1u);
  EXPECT_EQ(encoded->Result.Upload[0].Key, "a%2Bb");  // as the service sent it
  EXPECT_EQ(plain->Result.Upload[0].Key, "a+b");
  auto j = Take();
  // The initiation is entry 0, so the listings are entries 1 and 2.
  ASSERT_EQ(j.size(), 3u);
  EXPECT_EQ(j[1].target, "/?uploads");
  EXPECT_EQ(j[2].target, "/?uploads&encoding-type=url");

  std::vector<Object> parts(3);
  parts[0].PartNumber = 3;
  parts[1].PartNumber = 1;
  parts[2].PartNumber = 2;
  // Marks part 3, to show that sorting moves whole parts and not just their numbers.
  parts[0].ETag = "c";
  // Sorts in place by part number: 3, 1, 2 becomes 1, 2, 3, and the tag "c" moves from the first
  // position to the last.
  ObjectList(parts);
  EXPECT_EQ(parts[0].PartNumber, 1);
  EXPECT_EQ(parts[1].PartNumber, 2);
  EXPECT_EQ(parts[2].PartNumber, 3);
  EXPECT_EQ(parts[2].ETag, "c");
}

// Lists the buckets once with a limit and once without options.
TEST_F(BucketExtTest, ServiceListsTheBuckets) {
  ServiceGetOptions o;
  o.MaxKeys = 10;
  auto r = client().Service.Get(nullptr, &o);
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(r->Result.Buckets.size(), 1u);
  EXPECT_EQ(r->Result.Buckets[0].Name, testutil::kBucket);
  EXPECT_EQ(r->Result.Buckets[0].Region, "ap-standin");
  ASSERT_TRUE(r->Result.Owner);
  EXPECT_FALSE(r->Result.IsTruncated);
  ASSERT_TRUE(client().Service.Get(nullptr));
  auto j = Take();
  ASSERT_EQ(j.size(), 2u);
  // Proves that the request went to ServiceURL and not to the bucket's address.
  EXPECT_EQ(j[0].listener, "service");
  EXPECT_EQ(j[0].target, "/?max-keys=10");
  // Without options the path stays bare, with no empty query behind it.
  EXPECT_EQ(j[1].target, "/");
  EXPECT_EQ(j[0].signature, "ok");
}

}  // namespace
}  // namespace trelkit
