// The configuration sub-resources judged from the stand-in's journal: per family the method and
// raw target of each row, the document written (byte for byte, its digest confirmed by the
// stand-in), a canned answer decoded member by member, and a write read back from the
// stand-in's document store; then the families' own rules.
#include "trelkit/bucket_config.h"

#include <gtest/gtest.h>

#include <functional>

#include "trelkit/client.h"
#include "trelkit/ops_testing.h"

namespace trelkit {
namespace {

using testutil::BodyFault;
using testutil::StatusFault;
using ::testing_vabo::JournalEntry;

// Picks the record description from the row of op: the decoded answer when result is true, the
// written body otherwise. The op must name an existing row that has the record asked for, because
// the pointer is followed straight after the check.
const rec::RecordDesc& DescOf(std::string_view op, bool result) {
  const OpDef* d = FindOp(op);
  EXPECT_NE(d, nullptr) << op;
  return result ? *d->resultRecord : *d->bodyRecord;
}

// The decoded result as a dump of its members, or the call's error text.
template <class R>
std::string DumpOf(const cx_common::Result<Reply<R>>& r, std::string_view op) {
  // A failed call becomes text instead of stopping the test. A comparison with the expected dump
  // then fails with the error in view, and the same string can be searched for the 404 after a
  // removal.
  if (!r) return "error: " + r.error().Text();
  // R has to be the type that the op's result record describes. Nothing in this template ties the
  // two together, so a wrong op name would make the dump walk the wrong members.
  return rec::Dump(DescOf(op, true), &r->Result);
}

// One line of the table that drives the round-trip test. The typed record is hidden behind put and
// sent_dump, so families with different option types fit in one vector.
struct Family {
  std::string name;
  std::string put_op;  // the row whose body record describes `sent`
  // A std::function, unlike get and del, because the callable has to carry its own copy of the
  // record. The other two capture nothing and fit in plain function pointers.
  std::function<ConfigDone(Client&)> put;
  std::string put_method, put_target;
  std::string golden;  // the document the write sends, and the canned answer of the read
  std::string (*get)(Client&);  // the dump of what the read decodes
  std::string get_target;
  ConfigDone (*del)(Client&);  // null: the family has no removal
  // Read only when del is set; families without a removal leave it empty.
  std::string del_target;
  std::string sent_dump;  // the dump of the written record
};

// Turns a typed record and its calls into a Family. Callers spell out P, because a generic lambda
// converts to the put function pointer only once P is known and cannot be used to deduce it.
template <class P>
Family Make(std::string name, std::string put_op, P sent, ConfigDone (*put)(Client&, const P&), std::string put_target,
            std::string golden, std::string (*get)(Client&), std::string get_target, ConfigDone (*del)(Client&),
            std::string del_target) {
  Family f;
  f.name = name;
  f.put_op = put_op;
  // Has to run before the next assignment, which moves sent into the closure; a dump taken later
  // would show a moved-from record. It uses the description of the written body, while the read is
  // dumped with that of the result, so the two descriptions must print the same record alike.
  f.sent_dump = rec::Dump(DescOf(put_op, false), &sent);
  // The closure owns the record, so the locals in Families() may go out of scope. The put lambdas
  // pass the address of this copy, which lives as long as the Family does.
  f.put = [put, sent = std::move(sent)](Client& c) { return put(c, sent); };
  f.put_method = "PUT";
  f.put_target = std::move(put_target);
  f.golden = std::move(golden);
  f.get = get;
  f.get_target = std::move(get_target);
  f.del = del;
  f.del_target = std::move(del_target);
  return f;
}

// Builds the table afresh on each call. A new family needs a filled record, its calls and targets,
// and a golden document without white space between elements, since the body is compared byte for
// byte. Members the golden text does not show are expected to write no element.
std::vector<Family> Families() {
  std::vector<Family> out;
  {
    BucketPutCORSOptions o;
    // List members repeat their element rather than nest it: the two methods give two
    // AllowedMethod elements in list order. The 60 becomes MaxAgeSeconds.
    o.Rules = {{"r1", {"GET", "PUT"}, {"*"}, {"x-a"}, 60, {"ETag"}}};
    // Belongs to the configuration, not to a rule, so its element follows the closing CORSRule.
    o.ResponseVary = "true";
    out.push_back(Make<BucketPutCORSOptions>(
        "cors", "Bucket.PutCORS", o, [](Client& c, const auto& r) { return c.Bucket.PutCORS(nullptr, &r); }, "/?cors",
        "<CORSConfiguration><CORSRule><ID>r1</ID><AllowedMethod>GET</AllowedMethod><AllowedMethod>PUT</AllowedMethod>"
        "<AllowedOrigin>*</AllowedOrigin><AllowedHeader>x-a</AllowedHeader><MaxAgeSeconds>60</MaxAgeSeconds>"
        "<ExposeHeader>ETag</ExposeHeader></CORSRule><ResponseVary>true</ResponseVary></CORSConfiguration>",
        [](Client& c) { return DumpOf(c.Bucket.GetCORS(nullptr), "Bucket.GetCORS"); }, "/?cors",
        [](Client& c) { return c.Bucket.DeleteCORS(nullptr); }, "/?cors"));
  }
  {
    BucketPutDomainOptions o;
    // Positional: status, name, type and forced replacement, in the order of the elements in the
    // golden text.
    o.Rules = {{"ENABLED", "www.example.com", "REST", "YES"}};
    out.push_back(Make<BucketPutDomainOptions>(
        "domain", "Bucket.PutDomain", o, [](Client& c, const auto& r) { return c.Bucket.PutDomain(nullptr, &r); },
        "/?domain",
        "<DomainConfiguration><DomainRule><Status>ENABLED</Status><Name>www.example.com</Name><Type>REST</Type>"
        "<ForcedReplacement>YES</ForcedReplacement></DomainRule></DomainConfiguration>",
        [](Client& c) { return DumpOf(c.Bucket.GetDomain(nullptr), "Bucket.GetDomain"); }, "/?domain",
        [](Client& c) { return c.Bucket.DeleteDomain(nullptr); }, "/?domain"));
  }
  {
    BucketPutEncryptionOptions o;
    // The record is flat, while the document puts the algorithm and key id two levels down, inside
    // Rule and ApplyServerSideEncryptionByDefault.
    o.Rule = {"KMS", "key-1", ""};
    out.push_back(Make<BucketPutEncryptionOptions>(
        "encryption", "Bucket.PutEncryption", o,
        [](Client& c, const auto& r) { return c.Bucket.PutEncryption(nullptr, &r); }, "/?encryption",
        "<ServerSideEncryptionConfiguration><Rule><ApplyServerSideEncryptionByDefault><SSEAlgorithm>KMS</SSEAlgorithm>"
        "<KMSMasterKeyID>key-1</KMSMasterKeyID></ApplyServerSideEncryptionByDefault></Rule>"
        "</ServerSideEncryptionConfiguration>",
        [](Client& c) { return DumpOf(c.Bucket.GetEncryption(nullptr), "Bucket.GetEncryption"); }, "/?encryption",
        [](Client& c) { return c.Bucket.DeleteEncryption(nullptr); }, "/?encryption"));
  }
  {
    BucketPutIntelligentTieringOptions o;
    o.Status = "Enabled";
    // The last number has to be 1. PutIntelligentTiering sends 1 whatever the record holds, so
    // another value here would make the dump of the written record differ from what is read back.
    o.Transition = BucketIntelligentTieringTransition{"", 30, 1};
    // First generation: the sub-resource is spelled without a hyphen, takes no id and has no
    // removal, hence the nullptr. The next block uses the hyphenated one with the same option
    // type.
    out.push_back(Make<BucketPutIntelligentTieringOptions>(
        "intelligenttiering", "Bucket.PutIntelligentTiering", o,
        [](Client& c, const auto& r) { return c.Bucket.PutIntelligentTiering(nullptr, &r); }, "/?intelligenttiering",
        "<IntelligentTieringConfiguration><Status>Enabled</Status><Transition><Days>30</Days>"
        "<RequestFrequent>1</RequestFrequent></Transition></IntelligentTieringConfiguration>",
        [](Client& c) { return DumpOf(c.Bucket.GetIntelligentTiering(nullptr), "Bucket.GetIntelligentTiering"); },
        "/?intelligenttiering", nullptr, ""));
  }
  {
    BucketPutIntelligentTieringOptions o;
    // The put call takes no separate id, so id=t1 in the target comes from this member. It is
    // written into the document as well.
    o.Id = "t1";
    o.Status = "Enabled";
    // The 91 becomes Days; the trailing 0 leaves no element in the golden text, so a zero count is
    // the same as an unset one on the wire.
    o.Tiering = {{"ARCHIVE_ACCESS", 91, 0}};
    // The prefix and the tag sit in the And part, so the document nests them in an And element.
    // The filter's own tag list stays empty and writes nothing.
    o.Filter = BucketIntelligentTieringFilter{BucketIntelligentTieringFilterAnd{"p/", {{"k", "v"}}}, "", {}};
    out.push_back(Make<BucketPutIntelligentTieringOptions>(
        "intelligent-tiering", "Bucket.PutIntelligentTieringV2", o,
        [](Client& c, const auto& r) { return c.Bucket.PutIntelligentTieringV2(nullptr, &r); },
        "/?intelligent-tiering&id=t1",
        "<IntelligentTieringConfiguration><Status>Enabled</Status><Id>t1</Id><Tiering><AccessTier>ARCHIVE_ACCESS"
        "</AccessTier><Days>91</Days></Tiering><Filter><And><Prefix>p/</Prefix><Tag><Key>k</Key><Value>v</Value></Tag>"
        "</And></Filter></IntelligentTieringConfiguration>",
        [](Client& c) { return DumpOf(c.Bucket.GetIntelligentTieringV2(nullptr, "t1"), "Bucket.GetIntelligentTieringV2"); },
        "/?intelligent-tiering&id=t1", [](Client& c) { return c.Bucket.DeleteIntelligentTiering(nullptr, "t1"); },
        "/?intelligent-tiering&id=t1"));
  }
  {
    BucketPutInventoryOptions o;
    // The same id is given again as an argument of the put, get and delete calls. Keep them equal,
    // or the document and the target would name different inventories.
    o.ID = "i1";
    o.IsEnabled = "true";
    o.IncludedObjectVersions = "All";
    // Prefix and storage class end up inside an And element although the record is flat, while the
    // period stays beside And, directly under Filter.
    o.Filter = BucketInventoryFilter{"logs/", {}, "STANDARD", BucketInventoryFilterPeriod{1, 2}};
    o.OptionalFields = BucketInventoryOptionalFields{{"Size", "ETag"}};
    // The 0 writes no element, so Schedule holds just the frequency.
    o.Schedule = {"Daily", 0};
    // The destination fields are wrapped in an extra VABOBucketDestination element. Encryption is
    // an optional that is set here, so the document has its element even though SSE-VABO carries
    // no content.
    o.Destination = {"dest-1250000000", "100", "inv/", "CSV", BucketInventoryEncryption{""}};
    out.push_back(Make<BucketPutInventoryOptions>(
        "inventory", "Bucket.PutInventory", o,
        [](Client& c, const auto& r) { return c.Bucket.PutInventory(nullptr, "i1", &r); }, "/?inventory&id=i1",
        "<InventoryConfiguration><Id>i1</Id><IsEnabled>true</IsEnabled><IncludedObjectVersions>All"
        "</IncludedObjectVersions><Filter><And><Prefix>logs/</Prefix><StorageClass>STANDARD</StorageClass></And>"
        "<Period><StartTime>1</StartTime><EndTime>2</EndTime></Period></Filter><OptionalFields><Field>Size</Field>"
        "<Field>ETag</Field></OptionalFields><Schedule><Frequency>Daily</Frequency></Schedule><Destination>"
        "<VABOBucketDestination><Bucket>dest-1250000000</Bucket><AccountId>100</AccountId><Prefix>inv/</Prefix>"
        "<Format>CSV</Format><Encryption><SSE-VABO></SSE-VABO></Encryption></VABOBucketDestination></Destination>"
        "</InventoryConfiguration>",
        [](Client& c) { return DumpOf(c.Bucket.GetInventory(nullptr, "i1"), "Bucket.GetInventory"); },
        "/?inventory&id=i1", [](Client& c) { return c.Bucket.DeleteInventory(nullptr, "i1"); }, "/?inventory&id=i1"));
  }
  {
    BucketPutLifecycleOptions o;
    BucketLifecycleRule r;
    r.ID = "l1";
    r.Status = "Enabled";
    // With just a prefix set, it is written directly under Filter with no And around it; the two
    // unset optionals leave nothing.
    r.Filter = BucketLifecycleFilter{"tmp/", std::nullopt, std::nullopt};
    r.Transition = {{"", 30, "STANDARD_IA", std::nullopt}};
    // The false flag writes no element, so the expiration is 365 days and nothing else. The
    // transition at 30 days comes before it in the document.
    r.Expiration = BucketLifecycleExpiration{"", 365, false};
    // The single number is written as DaysAfterInitiation, so 7 stands for seven days after the
    // upload was started.
    r.AbortIncompleteMultipartUpload = BucketLifecycleAbortIncompleteMultipartUpload{7};
    o.Rules = {r};
    out.push_back(Make<BucketPutLifecycleOptions>(
        "lifecycle", "Bucket.PutLifecycle", o,
        [](Client& c, const auto& r) { return c.Bucket.PutLifecycle(nullptr, &r); }, "/?lifecycle",
        "<LifecycleConfiguration><Rule><ID>l1</ID><Status>Enabled</Status><Filter><Prefix>tmp/</Prefix></Filter>"
        "<Transition><Days>30</Days><StorageClass>STANDARD_IA</StorageClass></Transition><Expiration><Days>365</Days>"
        "</Expiration><AbortIncompleteMultipartUpload><DaysAfterInitiation>7</DaysAfterInitiation>"
        "</AbortIncompleteMultipartUpload></Rule></LifecycleConfiguration>",
        [](Client& c) { return DumpOf(c.Bucket.GetLifecycle(nullptr), "Bucket.GetLifecycle"); }, "/?lifecycle",
        [](Client& c) { return c.Bucket.DeleteLifecycle(nullptr); }, "/?lifecycle"));
  }
  {
    BucketPutLoggingOptions o;
    // Logging has no removal call in the table, so its check ends after the canned read.
    o.LoggingEnabled = BucketLoggingEnabled{"logs-1250000000", "a/"};
    out.push_back(Make<BucketPutLoggingOptions>(
        "logging", "Bucket.PutLogging", o, [](Client& c, const auto& r) { return c.Bucket.PutLogging(nullptr, &r); },
        "/?logging",
        "<BucketLoggingStatus><LoggingEnabled><TargetBucket>logs-1250000000</TargetBucket><TargetPrefix>a/"
        "</TargetPrefix></LoggingEnabled></BucketLoggingStatus>",
        [](Client& c) { return DumpOf(c.Bucket.GetLogging(nullptr), "Bucket.GetLogging"); }, "/?logging", nullptr, ""));
  }
  {
    BucketPutObjectLockOptions o;
    o.ObjectLockEnabled = "Enabled";
    // The record holds the days directly; the DefaultRetention level exists in the document alone,
    // and the read has to fold it away again.
    o.Rule = ObjectLockRule{30};
    out.push_back(Make<BucketPutObjectLockOptions>(
        "object-lock", "Bucket.PutObjectLockConfiguration", o,
        [](Client& c, const auto& r) { return c.Bucket.PutObjectLockConfiguration(nullptr, &r); }, "/?object-lock",
        "<ObjectLockConfiguration><ObjectLockEnabled>Enabled</ObjectLockEnabled><Rule><DefaultRetention><Days>30"
        "</Days></DefaultRetention></Rule></ObjectLockConfiguration>",
        [](Client& c) { return DumpOf(c.Bucket.GetObjectLockConfiguration(nullptr), "Bucket.GetObjectLockConfiguration"); },
        "/?object-lock", nullptr, ""));
  }
  {
    // An object sub-resource, listed here because it is written and read in the same shape. The
    // key k/1 must appear as k%2F1 in the target, so its slash is escaped rather than left as a
    // path separator.
    ObjectPutRetentionOptions o{"2030-01-01T00:00:00Z", "COMPLIANCE"};
    out.push_back(Make<ObjectPutRetentionOptions>(
        "retention", "Object.PutRetention", o,
        [](Client& c, const auto& r) { return c.Object.PutRetention(nullptr, "k/1", &r); }, "/k%2F1?retention",
        "<Retention><RetainUntilDate>2030-01-01T00:00:00Z</RetainUntilDate><Mode>COMPLIANCE</Mode></Retention>",
        [](Client& c) { return DumpOf(c.Object.GetRetention(nullptr, "k/1"), "Object.GetRetention"); },
        "/k%2F1?retention", nullptr, ""));
  }
  {
    PutBucketReplicationOptions o;
    o.Role = "vrn::iam::user/1:user/1";
    BucketReplicationRule r;
    r.ID = "rep1";
    r.Status = "Enabled";
    r.Prefix = "p/";
    // Bucket and storage class are nested under Destination, and the unset optional after them
    // writes nothing. The prefix, by contrast, is a direct child of the rule.
    r.Destination = {"vrn::vabo:ap-x::dst-1000000001", "STANDARD", std::nullopt};
    o.Rule = {r};
    out.push_back(Make<PutBucketReplicationOptions>(
        "replication", "Bucket.PutBucketReplication", o,
        [](Client& c, const auto& r) { return c.Bucket.PutBucketReplication(nullptr, &r); }, "/?replication",
        "<ReplicationConfiguration><Role>vrn::iam::user/1:user/1</Role><Rule><ID>rep1</ID><Status>Enabled</Status>"
        "<Prefix>p/</Prefix><Destination><Bucket>vrn::vabo:ap-x::dst-1000000001</Bucket><StorageClass>STANDARD"
        "</StorageClass></Destination></Rule></ReplicationConfiguration>",
        [](Client& c) { return DumpOf(c.Bucket.GetBucketReplication(nullptr), "Bucket.GetBucketReplication"); },
        "/?replication", [](Client& c) { return c.Bucket.DeleteBucketReplication(nullptr); }, "/?replication"));
  }
  {
    BucketPutTaggingOptions o;
    // Two tags, so that order is tested too: team has to stay ahead of env in both the document
    // and the dump.
    o.TagSet = {{"team", "data"}, {"env", "test"}};
    out.push_back(Make<BucketPutTaggingOptions>(
        "tagging", "Bucket.PutTagging", o, [](Client& c, const auto& r) { return c.Bucket.PutTagging(nullptr, &r); },
        "/?tagging",
        "<Tagging><TagSet><Tag><Key>team</Key><Value>data</Value></Tag><Tag><Key>env</Key><Value>test</Value></Tag>"
        "</TagSet></Tagging>",
        [](Client& c) { return DumpOf(c.Bucket.GetTagging(nullptr), "Bucket.GetTagging"); }, "/?tagging",
        [](Client& c) { return c.Bucket.DeleteTagging(nullptr); }, "/?tagging"));
  }
  {
    // The smallest document in the table, with one member and no removal.
    BucketPutVersionOptions o{"Suspended"};
    out.push_back(Make<BucketPutVersionOptions>(
        "versioning", "Bucket.PutVersioning", o,
        [](Client& c, const auto& r) { return c.Bucket.PutVersioning(nullptr, &r); }, "/?versioning",
        "<VersioningConfiguration><Status>Suspended</Status></VersioningConfiguration>",
        [](Client& c) { return DumpOf(c.Bucket.GetVersioning(nullptr), "Bucket.GetVersioning"); }, "/?versioning",
        nullptr, ""));
  }
  {
    BucketPutWebsiteOptions o;
    o.Index = "index.html";
    o.RedirectProtocol = RedirectRequestsProtocol{"https"};
    o.Error = ErrorDocument{"404.html", ""};
    // One flat rule is split over two elements: 404 goes under Condition, while https and x/ go
    // under Redirect. The read has to join both parts into one record for the dumps to match.
    o.RoutingRules = WebsiteRoutingRules{{{"404", "", "https", "", "x/"}}};
    out.push_back(Make<BucketPutWebsiteOptions>(
        "website", "Bucket.PutWebsite", o, [](Client& c, const auto& r) { return c.Bucket.PutWebsite(nullptr, &r); },
        "/?website",
        "<WebsiteConfiguration><IndexDocument><Suffix>index.html</Suffix></IndexDocument><RedirectAllRequestsTo>"
        "<Protocol>https</Protocol></RedirectAllRequestsTo><ErrorDocument><Key>404.html</Key></ErrorDocument>"
        "<RoutingRules><RoutingRule><Condition><HttpErrorCodeReturnedEquals>404</HttpErrorCodeReturnedEquals>"
        "</Condition><Redirect><Protocol>https</Protocol><ReplaceKeyPrefixWith>x/</ReplaceKeyPrefixWith></Redirect>"
        "</RoutingRule></RoutingRules></WebsiteConfiguration>",
        [](Client& c) { return DumpOf(c.Bucket.GetWebsite(nullptr), "Bucket.GetWebsite"); }, "/?website",
        [](Client& c) { return c.Bucket.DeleteWebsite(nullptr); }, "/?website"));
  }
  return out;
}

// GoogleTest makes a new fixture for each test, so the journal, stored documents and pending
// faults of one test do not reach the next.
class BucketConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::testing_vabo::Options o;
    o.documents = true;
    ops_ = testutil::StartOps(std::move(o));
    // A fatal failure in SetUp also keeps the test body from running, so the tests can use the
    // server without checking it again.
    ASSERT_TRUE(ops_.server);
    // The policy test counts three attempts for a failing read and relies on this value.
    ops_.client->Conf.RetryOpt.Count = 3;
  }
  Client& client() { return *ops_.client; }
  // Returns the requests journaled since the last call and empties the journal, so indexes in a
  // test start at 0 after each Take. A request that is not taken shifts the indexes and counts of
  // the next check.
  std::vector<JournalEntry> Take() {
    auto j = ops_.server->Journal();
    ops_.server->ClearJournal();
    return j;
  }
  // Holds the server and the client for the life of the fixture; the reference from client() is
  // good for as long.
  testutil::Ops ops_;
};

TEST_F(BucketConfigTest, EveryFamilyWritesReadsAndRemovesItsDocument) {
  // The temporary vector lives until the loop ends, so the references into it stay valid.
  for (const Family& f : Families()) {
    SCOPED_TRACE(f.name);
    // The write: method, target, the document byte for byte, its digest as the stand-in saw it.
    ASSERT_TRUE(f.put(client())) << f.name;
    auto j = Take();
    // Fatal, because j[0] is read next. It also proves that the write took a single request, with
    // no retry or extra call. A failure here ends the whole test, so later families are not tried.
    ASSERT_EQ(j.size(), 1u);
    EXPECT_EQ(j[0].method, f.put_method);
    EXPECT_EQ(j[0].target, f.put_target);
    // Depends on element order and on which members are left out, so a change to a record
    // description shows up here first.
    EXPECT_EQ(j[0].body, f.golden);
    EXPECT_EQ(j[0].content_md5, "ok");
    EXPECT_EQ(j[0].signature, "ok");
    // The read of the stored document gives the record written.
    EXPECT_EQ(f.get(client()), f.sent_dump);
    // The journal was emptied after the write, so the one entry is the read.
    j = Take();
    ASSERT_EQ(j.size(), 1u);
    EXPECT_EQ(j[0].method, "GET");
    EXPECT_EQ(j[0].target, f.get_target);
    // A canned answer (with the declaration and white space a service sends) decodes the same.
    ASSERT_TRUE(ops_.server->AddFault(BodyFault("GET", f.get_target, "<?xml version=\"1.0\"?>\n" + f.golden + "\n")));
    // This read has to use up the canned answer. If the fault stayed in place, the read after the
    // removal would get the golden document instead of the 404.
    EXPECT_EQ(f.get(client()), f.sent_dump);
    // Drops the canned read, so that the removal below is the single entry.
    Take();
    // The document of a family without removal stays in the store. That does no harm, since no two
    // families in the table share a target.
    if (!f.del) continue;
    ASSERT_TRUE(f.del(client()));
    j = Take();
    ASSERT_EQ(j.size(), 1u);
    EXPECT_EQ(j[0].method, "DELETE");
    EXPECT_EQ(j[0].target, f.del_target);
    // Gone: the read is the service's 404.
    const std::string after = f.get(client());
    // Matches just the start of the error code, since the part after NoSuch may differ from family
    // to family. DumpOf has already turned the failed read into this text.
    EXPECT_NE(after.find("404 NoSuch"), std::string::npos) << after;
    // Clears the failed read; the next family expects its write to be the first entry.
    Take();
  }
}

// Covers the calls that do not fit the Family table: listings, the one-off inventory sent by POST,
// and certificates, whose answer differs from the document written.
TEST_F(BucketConfigTest, ListingsCertificatesAndOneOffInventories) {
  // Inventory listing: the first page, then one after a token holding "=" and "/".
  BucketPutInventoryOptions inv;
  inv.ID = "a";
  inv.IsEnabled = "true";
  inv.IncludedObjectVersions = "Current";
  inv.Destination = {"d-1250000000", "", "", "CSV", std::nullopt};
  ASSERT_TRUE(client().Bucket.PutInventory(nullptr, "a", &inv));
  // The same record is sent again under a second id, which gives the listing two stored entries
  // that differ in nothing but the id.
  inv.ID = "b";
  ASSERT_TRUE(client().Bucket.PutInventory(nullptr, "b", &inv));
  // Drops the two writes, so the three entries checked below are the two listings and the POST.
  Take();
  auto all = client().Bucket.ListInventoryConfigurations(nullptr);
  ASSERT_TRUE(all) << all.error().Text();
  ASSERT_EQ(all->Result.InventoryConfigurations.size(), 2u);
  // Looks at the second entry to show that repeated elements become separate records, with nested
  // members such as the destination filled for each.
  EXPECT_EQ(all->Result.InventoryConfigurations[1].ID, "b");
  EXPECT_EQ(all->Result.InventoryConfigurations[1].Destination.Bucket, "d-1250000000");
  EXPECT_FALSE(all->Result.IsTruncated);
  ASSERT_TRUE(client().Bucket.ListInventoryConfigurations(nullptr, "a=/b"));
  // A one-off inventory: POST, no enabled flag and no schedule.
  BucketPostInventoryOptions post;
  post.ID = "once";
  post.IncludedObjectVersions = "All";
  post.Destination = {"d-1250000000", "", "", "CSV", std::nullopt};
  ASSERT_TRUE(client().Bucket.PostInventory(nullptr, "once", &post));
  auto j = Take();
  // In call order: listing, listing with token, one-off POST.
  ASSERT_EQ(j.size(), 3u);
  EXPECT_EQ(j[0].target, "/?inventory");
  // The token a=/b arrives as a%3D%2Fb; unescaped, its equals sign and slash would go into the
  // query raw.
  EXPECT_EQ(j[1].target, "/?inventory&continuation-token=a%3D%2Fb");
  EXPECT_EQ(j[2].method, "POST");
  EXPECT_EQ(j[2].target, "/?inventory&id=once");
  EXPECT_EQ(j[2].body,
            "<InventoryConfiguration><Id>once</Id><IncludedObjectVersions>All</IncludedObjectVersions><Destination>"
            "<VABOBucketDestination><Bucket>d-1250000000</Bucket><Format>CSV</Format></VABOBucketDestination>"
            "</Destination></InventoryConfiguration>");
  EXPECT_EQ(j[2].content_md5, "ok");

  // Second-generation tiering listing.
  BucketPutIntelligentTieringOptions t;
  t.Id = "t1";
  t.Status = "Enabled";
  t.Tiering = {{"ARCHIVE_ACCESS", 91, 0}};
  // The id again comes from the record, and the write is journaled ahead of the listing, which is
  // why the listing is j[1] below.
  ASSERT_TRUE(client().Bucket.PutIntelligentTieringV2(nullptr, &t));
  auto list = client().Bucket.ListIntelligentTiering(nullptr);
  ASSERT_TRUE(list) << list.error().Text();
  ASSERT_EQ(list->Result.Configurations.size(), 1u);
  EXPECT_EQ(list->Result.Configurations[0].Id, "t1");
  ASSERT_EQ(list->Result.Configurations[0].Tiering.size(), 1u);
  EXPECT_EQ(list->Result.Configurations[0].Tiering[0].Days, 91);
  j = Take();
  ASSERT_EQ(j.size(), 2u);
  // The same sub-resource as a read of one configuration, but with no id parameter; that absence
  // is what makes it a listing.
  EXPECT_EQ(j[1].target, "/?intelligent-tiering");

  // Certificates: the domain name is always in the query.
  BucketPutDomainCertificateOptions cert;
  cert.CertificateInfo.CertType = "CustomCert";
  cert.CertificateInfo.CustomCert = BucketDomainCustomCert{"", "CERT", "KEY"};
  cert.DomainList = {"www.example.com"};
  ASSERT_TRUE(client().Bucket.PutDomainCertificate(nullptr, &cert));
  // A canned answer is needed because the read returns status, certificate id and validity, none
  // of which are in the document written above.
  ASSERT_TRUE(ops_.server->AddFault(BodyFault(
      "GET", "/?domaincertificate&domainname=www.example.com",
      "<DomainCertificate><Status>Enabled</Status><CertificateInfo><CertId>c1</CertId><ValidityBegin>10"
      "</ValidityBegin><ValidityExpire>20</ValidityExpire></CertificateInfo></DomainCertificate>")));
  BucketGetDomainCertificateOptions which{"www.example.com"};
  auto got = client().Bucket.GetDomainCertificate(nullptr, &which);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->Result.Status, "Enabled");
  EXPECT_EQ(got->Result.CertificateInfo.CertId, "c1");
  EXPECT_EQ(got->Result.CertificateInfo.ValidityBegin, 10);
  EXPECT_EQ(got->Result.CertificateInfo.ValidityExpire, 20);
  // Left at its defaults to show that the removal still sends the domainname parameter, with
  // nothing after the equals sign.
  BucketDeleteDomainCertificateOptions none;
  ASSERT_TRUE(client().Bucket.DeleteDomainCertificate(nullptr, &none));
  j = Take();
  ASSERT_EQ(j.size(), 3u);
  EXPECT_EQ(j[0].body,
            "<DomainCertificate><CertificateInfo><CertType>CustomCert</CertType><CustomCert><Cert>CERT</Cert>"
            "<PrivateKey>KEY</PrivateKey></CustomCert></CertificateInfo><DomainList><DomainName>www.example.com"
            "</DomainName></DomainList></DomainCertificate>");
  EXPECT_EQ(j[1].target, "/?domaincertificate&domainname=www.example.com");
  EXPECT_EQ(j[2].target, "/?domaincertificate&domainname=");
  // The private key is a secret: no dump shows it.
  EXPECT_EQ(rec::Dump(DescOf("Bucket.PutDomainCertificate", false), &cert).find("KEY"), std::string::npos);
}

TEST_F(BucketConfigTest, IntelligentTieringRules) {
  // The first generation sends 1 and leaves the caller's record alone.
  BucketPutIntelligentTieringOptions o;
  o.Status = "Enabled";
  // 5 is chosen to differ from the 1 that is sent. The checks below find 1 in the body and 5 still
  // in the record, so the value is replaced without touching the caller's data.
  o.Transition = BucketIntelligentTieringTransition{"", 30, 5};
  ASSERT_TRUE(client().Bucket.PutIntelligentTiering(nullptr, &o));
  EXPECT_EQ(o.Transition->RequestFrequent, 5);
  auto j = Take();
  ASSERT_EQ(j.size(), 1u);
  EXPECT_NE(j[0].body.find("<RequestFrequent>1</RequestFrequent>"), std::string::npos) << j[0].body;
  // The second generation needs an id, and sends nothing without one.
  BucketPutIntelligentTieringOptions no_id_record;
  no_id_record.Status = "Enabled";
  const BucketPutIntelligentTieringOptions* no_id = &no_id_record;
  // Runs a record without an id and then no record at all; both must give the same error. The cast
  // gives the braced list a single element type, which a bare nullptr would not allow.
  for (const BucketPutIntelligentTieringOptions* opt : {no_id, static_cast<const BucketPutIntelligentTieringOptions*>(nullptr)}) {
    auto r = client().Bucket.PutIntelligentTieringV2(nullptr, opt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "id is empty");
  }
  // The empty journal shows that the id is checked before a request goes out.
  EXPECT_TRUE(Take().empty());
  // An id cannot re-address the request.
  ASSERT_FALSE(client().Bucket.GetIntelligentTieringV2(nullptr, "a&id=b"));
  j = Take();
  ASSERT_EQ(j.size(), 1u);
  // The ampersand becomes %26 and the equals sign %3D, so the text stays one id value instead of
  // adding a second id parameter.
  EXPECT_EQ(j[0].target, "/?intelligent-tiering&id=a%26id%3Db");
}

// Kept out of the Family table because removal here is a PUT, not a DELETE. The four journal
// entries are write, read, removal and the read that fails afterwards.
TEST_F(BucketConfigTest, RefererRemovalIsABodylessPutWithTheEmptyDigest) {
  BucketPutRefererOptions o;
  o.Status = "Enabled";
  o.RefererType = "White-List";
  o.DomainList = {"*.example.com"};
  ASSERT_TRUE(client().Bucket.PutReferer(nullptr, &o));
  auto got = client().Bucket.GetReferer(nullptr);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->Result.DomainList, std::vector<std::string>{"*.example.com"});
  ASSERT_TRUE(client().Bucket.DeleteReferer(nullptr));
  EXPECT_FALSE(client().Bucket.GetReferer(nullptr));
  auto j = Take();
  ASSERT_EQ(j.size(), 4u);
  EXPECT_EQ(j[0].body,
            "<RefererConfiguration><Status>Enabled</Status><RefererType>White-List</RefererType><DomainList><Domain>"
            "*.example.com</Domain></DomainList></RefererConfiguration>");
  EXPECT_EQ(j[2].method, "PUT");
  EXPECT_EQ(j[2].target, "/?referer");
  // The digest of zero bytes: the header is sent even though there is nothing to digest.
  EXPECT_EQ(j[2].Header("Content-Md5"), "1B2M2Y8AsgTpgAmY7PhCfg==");
  EXPECT_EQ(j[2].Header("Content-Length"), "0");
  EXPECT_EQ(j[2].body_length, 0u);
  EXPECT_EQ(j[2].signature, "ok");
  EXPECT_EQ(j[3].status, 404);
}

TEST_F(BucketConfigTest, PolicyIsJsonWrittenOnceAndReadWithRetries) {
  BucketPutPolicyOptions p;
  p.Version = "2.0";
  BucketStatement s;
  // Any holds raw JSON text, here an array, so the principal value can take any JSON shape without
  // a type of its own.
  s.Principal = {{"vrn", Any{R"(["vrn::iam::user/1:user/1"])"}}};
  s.Action = {"name/vabo:GetObject"};
  s.Effect = "allow";
  s.Resource = {"vrn::vabo:ap-x:uid/1:b-1/*"};
  s.Condition = {{"ip_equal", Any{R"({"vrn:ip":["10.0.0.1/24"]})"}}};
  p.Statement = {s};
  ASSERT_TRUE(client().Bucket.PutPolicy(nullptr, &p));
  auto got = client().Bucket.GetPolicy(nullptr);
  ASSERT_TRUE(got) << got.error().Text();
  // The condition map and the principal lists come back as sent.
  ASSERT_EQ(got->Result.Statement.size(), 1u);
  // Compares the maps with their raw JSON values, so the stored policy has to come back without a
  // change to the nested text.
  EXPECT_EQ(got->Result.Statement[0].Condition, s.Condition);
  EXPECT_EQ(got->Result.Statement[0].Principal, s.Principal);
  EXPECT_EQ(got->Result.Version, "2.0");
  auto j = Take();
  ASSERT_EQ(j.size(), 2u);
  EXPECT_EQ(j[0].Header("Content-Length"), std::to_string(j[0].body.size()));
  EXPECT_EQ(j[0].Header("Content-Type"), "application/json");
  // The condition stands in the body as a nested object. Had the raw text been written as a JSON
  // string, its quotes would be escaped and this search would fail.
  EXPECT_NE(j[0].body.find(R"("condition":{"ip_equal":{"vrn:ip":["10.0.0.1/24"]}})"), std::string::npos) << j[0].body;
  EXPECT_EQ(j[0].signature, "ok");

  // 503: the write is tried once, the read up to the retry count.
  ASSERT_TRUE(ops_.server->AddFault(StatusFault("PUT", 3, 503)));
  EXPECT_FALSE(client().Bucket.PutPolicy(nullptr, &p));
  // One entry: the failed PUT was not repeated, although the client is set to three attempts.
  EXPECT_EQ(Take().size(), 1u);
  // Removes the PUT faults that were not used. One left over would fail the last PUT of this test
  // with a 503 and hide the refusal it is meant to show.
  ops_.server->ClearFaults();
  ASSERT_TRUE(ops_.server->AddFault(StatusFault("GET", 3, 503)));
  EXPECT_FALSE(client().Bucket.GetPolicy(nullptr));
  // A count of 3 means three attempts in all, the first one included, not three more after it.
  EXPECT_EQ(Take().size(), 3u);
  ops_.server->ClearFaults();

  // A policy that is not JSON: an error that carries the answer.
  ASSERT_TRUE(ops_.server->AddFault(BodyFault("GET", "/?policy", "{not json")));
  auto bad = client().Bucket.GetPolicy(nullptr);
  ASSERT_FALSE(bad);
  ASSERT_NE(FailedResponse(bad.error()), nullptr);
  // The HTTP exchange succeeded and the decoding failed, so the error carries a response with
  // status 200.
  EXPECT_EQ(FailedResponse(bad.error())->StatusCode, 200);

  // Without options: no body, a zero length.
  ASSERT_FALSE(client().Bucket.PutPolicy(nullptr, nullptr));  // the stand-in refuses an empty policy
  j = Take();
  // The journal was last emptied before the malformed read, so j[0] is that GET and j[1] is the
  // write without options.
  ASSERT_EQ(j.size(), 2u);
  EXPECT_EQ(j[1].Header("Content-Length"), "0");
  EXPECT_EQ(j[1].body_length, 0u);
}

// ---- origin rules ----------------------------------------------------------------------------------

BucketPutOriginOptions OneHost(BucketOriginHostInfo h) {
  // Wraps one host in a rule whose other members are fixed, so that the origin tests differ just
  // in the host they pass.
  BucketPutOriginOptions o;
  BucketOriginRule r;
  r.RulePriority = 1;
  r.OriginType = "Mirror";
  // OriginInfo is optional, so it has to be created before its list can be set. The host goes into
  // HostInfos, and the single HostInfo member stays unset.
  r.OriginInfo.emplace().HostInfos = {std::move(h)};
  r.HttpStandbyCode = HTTPStandbyCode{{"404"}};
  o.Rule = {r};
  return o;
}

TEST_F(BucketConfigTest, OriginStandbyHostsAreNumberedElements) {
  BucketOriginHostInfo h;
  h.HostName = "origin.example.com";
  h.Weight = 10;
  // Deliberately out of number order. The write keeps list order, 3 before 1, while the read sorts
  // by number and gives 1 before 3.
  h.StandbyHostName = {{3, "h3"}, {1, "h1"}};
  BucketOriginPrivateHost p;
  // The number becomes part of the element name, PrivateStandbyHost_2, and does not appear inside
  // the element.
  p.Index = 2;
  p.Host = "p2";
  h.PrivateStandbyHost_N = {p};
  const auto o = OneHost(h);
  ASSERT_TRUE(client().Bucket.PutOrigin(nullptr, &o));
  auto j = Take();
  ASSERT_EQ(j.size(), 1u);
  EXPECT_EQ(j[0].body,
            "<OriginConfiguration><OriginRule><RulePriority>1</RulePriority><OriginType>Mirror</OriginType>"
            "<OriginInfo><HostInfo><HostName>origin.example.com</HostName><Weight>10</Weight><StandbyHostName_3>h3"
            "</StandbyHostName_3><StandbyHostName_1>h1</StandbyHostName_1><PrivateStandbyHost_2><Host>p2</Host>"
            "</PrivateStandbyHost_2></HostInfo></OriginInfo><HTTPStandbyCode><StatusCode>404</StatusCode>"
            "</HTTPStandbyCode></OriginRule></OriginConfiguration>");
  EXPECT_EQ(j[0].content_md5, "ok");
  // Read back in number order, the names also as the plain list.
  auto got = client().Bucket.GetOrigin(nullptr);
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(got->Result.Rule.size(), 1u);
  const auto& info = *got->Result.Rule[0].OriginInfo;
  ASSERT_EQ(info.HostInfos.size(), 1u);
  // A read fills the single HostInfo as well as the list, although the written record set just the
  // list.
  ASSERT_TRUE(info.HostInfo);
  const auto& back = info.HostInfos[0];
  EXPECT_EQ(back.HostName, "origin.example.com");
  EXPECT_EQ(back.Weight, 10);
  ASSERT_EQ(back.StandbyHostName.size(), 2u);
  EXPECT_EQ(back.StandbyHostName[0].Index, 1);
  EXPECT_EQ(back.StandbyHostName[1].Index, 3);
  // The plain list drops the numbers: h3 has number 3 but sits in second place. Written back from
  // this list alone it would become StandbyHostName_2, so callers who need the numbers have to use
  // the indexed list.
  EXPECT_EQ(back.StandbyHostName_N, (std::vector<std::string>{"h1", "h3"}));
  ASSERT_EQ(back.PrivateStandbyHost_N.size(), 1u);
  EXPECT_EQ(back.PrivateStandbyHost_N[0].Index, 2);
  EXPECT_EQ(back.PrivateStandbyHost_N[0].Host, "p2");
  EXPECT_EQ(got->Result.Rule[0].HttpStandbyCode->StatusCode, std::vector<std::string>{"404"});
  ASSERT_TRUE(client().Bucket.DeleteOrigin(nullptr));
  EXPECT_FALSE(client().Bucket.GetOrigin(nullptr));
}

TEST_F(BucketConfigTest, OriginWritingAndReadingErrors) {
  // Plain names are numbered in list order.
  BucketOriginHostInfo names;
  names.StandbyHostName_N = {"a", "b"};
  // Calls the writer directly instead of going through the client, so nothing is journaled and the
  // check for an empty journal further down still holds.
  auto x = WriteOriginConfiguration(OneHost(names));
  ASSERT_TRUE(x) << x.error().Text();
  EXPECT_NE(x->find("<StandbyHostName_1>a</StandbyHostName_1><StandbyHostName_2>b</StandbyHostName_2>"), std::string::npos);

  struct Bad {
    const char* name;
    BucketOriginHostInfo host;
    const char* error;
  };
  BucketOriginHostInfo zero, both, zero_private;
  // Index 0 counts as not set; numbering starts at 1, as the plain names above show.
  zero.StandbyHostName = {{0, "h"}};
  both.StandbyHostName_N = {"a"};
  // The index is a valid 1, so the refusal can come from nothing but the two lists being set
  // together.
  both.PrivateStandbyHost_N = {BucketOriginPrivateHost{1, "p", std::nullopt}};
  zero_private.PrivateStandbyHost_N = {BucketOriginPrivateHost{0, "p", std::nullopt}};
  const Bad cases[] = {
      {"index 0", zero, "The parameter Index must be set in StandbyHostName"},
      {"both lists", both,
       "StandbyHostName_N and PrivateStandbyHost_N can not be both set, use StandbyHostName and PrivateStandbyHost_N "
       "instand"},
      {"private index 0", zero_private, "The parameter Index must be set in PrivateStandbyHost_N"},
  };
  for (const auto& c : cases) {
    const auto o = OneHost(c.host);
    auto r = client().Bucket.PutOrigin(nullptr, &o);
    ASSERT_FALSE(r) << c.name;
    // The whole message is compared, so any change to its wording has to be made in the table
    // above too.
    EXPECT_EQ(r.error().Text(), c.error) << c.name;
  }
  EXPECT_TRUE(Take().empty());  // nothing sent

  // A read case gives just the inside of HostInfo; the loop adds the elements around it.
  struct BadRead {
    const char* inner;
    const char* error;  // a part of the error text
  };
  // The first two have a suffix that is not a number, and the error has to name the offending
  // element. The third has text where a number is expected, and its error has to mention the
  // member.
  const BadRead reads[] = {
      {"<StandbyHostName_x>h</StandbyHostName_x>", "StandbyHostName Parse failed, node: StandbyHostName_x"},
      {"<PrivateStandbyHost_y><Host>p</Host></PrivateStandbyHost_y>", "PrivateStandbyHost Parse failed, node: PrivateStandbyHost_y"},
      {"<Weight>w</Weight>", "Weight"},
  };
  for (const auto& c : reads) {
    // Each case needs its own fault, used up by the read that follows; otherwise a later case
    // would be judged on an earlier answer.
    ASSERT_TRUE(ops_.server->AddFault(BodyFault(
        "GET", "/?origin",
        std::string("<OriginConfiguration><OriginRule><OriginInfo><HostInfo>") + c.inner +
            "</HostInfo></OriginInfo></OriginRule></OriginConfiguration>")));
    auto r = client().Bucket.GetOrigin(nullptr);
    ASSERT_FALSE(r) << c.inner;
    EXPECT_NE(r.error().Text().find(c.error), std::string::npos) << r.error().Text();
    ASSERT_NE(FailedResponse(r.error()), nullptr) << c.inner;  // with the answer
    // Status 200 shows that the request itself went through and that the decoding raised the
    // error.
    EXPECT_EQ(FailedResponse(r.error())->StatusCode, 200);
  }
}

}  // namespace
}  // namespace trelkit
