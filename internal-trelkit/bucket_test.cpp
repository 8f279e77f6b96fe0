// The bucket operations and the list of buckets of the internal client, judged by the stand-in
// checking the internal signing form: one row per operation (method, raw target, header fields,
// the document's root and bytes), canned answers decoded member by member, writes read back from
// the stand-in's document store; then the retry rule of each and the public list of buckets.
#include "internal-trelkit/bucket.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>

#include "trelkit/ops_testing.h"
#include "trelkit/service.h"

namespace internal_trelkit {
namespace {

using trelkit::testutil::BodyFault;
using trelkit::testutil::kBucket;
using trelkit::testutil::kKeyId;
using trelkit::testutil::kSecret;
using trelkit::testutil::StatusFault;
using ::testing_vabo::JournalEntry;

namespace rec = trelkit::rec;

// Looks a row up by name among the internal rows. A missing name is a non-fatal failure, because
// ASSERT macros need a void function. The caller still gets a reference, to an empty row. That row
// is static, so the reference outlives the call.
const trelkit::OpDef& Row(std::string_view name) {
  const trelkit::OpDef* op = trelkit::FindOp(name, InternalBucketOps());
  if (op == nullptr) ADD_FAILURE() << "no row " << name;
  static const trelkit::OpDef kNone;
  return op != nullptr ? *op : kNone;
}

class InternalBucketTest : public ::testing::Test {
 protected:
  // The server has to be running before ClientOf can ask for its endpoint. A failed ASSERT here
  // makes gtest skip the test body, so tests may use client_ without checking it.
  void SetUp() override {
    ::testing_vabo::Options o;
    // The journal's signature verdict depends on this form: every "ok" expected in this fixture's
    // tests means a request signed the internal way.
    o.signing_form = ::testing_vabo::SigningForm::Internal;
    o.documents = true;
    // The extra listener is used by the list of buckets test, which builds its own client for it.
    o.listeners = {"service"};
    o.auto_create_buckets = false;  // a removed bucket stays gone
    ops_ = trelkit::testutil::StartOps(std::move(o));
    ASSERT_TRUE(ops_.server);
    client_ = ClientOf(ops_.server->Endpoint());
  }

  // Builds a signing client for one endpoint. The URL says where to connect and the Host carries
  // the bucket name, which the request targets ("/", "/?cors") do not hold. It reads ops_, so it
  // can be called only after StartOps has filled it.
  ClientPtr ClientOf(const std::string& url, Config conf = Config{}) {
    HttpClient h;
    h.Transport = NewAuthorizationTransport(kKeyId, kSecret, ops_.rec);
    UserConfig uc;
    uc.URL = url;
    uc.Host = std::string(kBucket) + ".vb.internal";
    return NewClient(h, uc, std::move(conf));
  }

  // The stand-in's entries since the last call.
  std::vector<JournalEntry> Take() {
    // The read must come before the clear, or the entries would be lost. Tests also call Take and
    // drop its result, so that the next count starts from zero.
    auto j = ops_.server->Journal();
    ops_.server->ClearJournal();
    return j;
  }

  // Declared before client_, so it is destroyed after it: the server and recorder outlive the
  // client that uses them.
  trelkit::testutil::Ops ops_;
  ClientPtr client_;
};

// The document as a result record would write it again: every member it decoded, in table order.
template <class R>
std::string Rewritten(std::string_view row, const cx_common::Result<Reply<R>>& r) {
  // A failure becomes text with a fixed prefix, so callers can compare one string for both
  // outcomes. The wrong-root check looks for this prefix.
  if (!r) return "error: " + r.error().Text();
  // The row is found by name at run time, so the compiler cannot check that its result record
  // describes R. The row name and the type of r have to be kept in step by the caller.
  auto doc = rec::WriteXml(*Row(row).resultRecord, &r->Result);
  return doc ? *doc : "error: " + doc.error().Text();
}
// Like Rewritten, but gives the record's dump in place of XML. That lets a read be compared with a
// record that never was a document, such as a freshly made one.
template <class R>
std::string DumpOf(std::string_view row, const cx_common::Result<Reply<R>>& r) {
  if (!r) return "error: " + r.error().Text();
  return rec::Dump(*Row(row).resultRecord, &r->Result);
}

// A configuration family: the write of `golden`, the read of it (canned, then from the store) and
// the removal.
struct Family {
  std::string name;
  // Used in two ways: as the raw target expected in the journal, and as the pattern that picks the
  // request a fault answers.
  std::string target;
  std::string putRow, getRow;  // "Bucket.PutX", "Bucket.GetX"
  std::string root;            // of the document and of the answer
  // The calls are stored as closures over the client, so families with different option and result
  // types fit in one vector.
  std::function<Done(Client&)> put;
  std::function<std::string(Client&)> getRewritten;  // the read's record written again
  std::function<std::string(Client&)> getDump;
  std::function<Done(Client&)> del;  // null: no removal
  // Serves three purposes: the exact bytes the write must send, the source of sentDump, and, with
  // an unknown element added, the canned answer of the read.
  std::string golden;
  // The members held by golden, as a dump. The read from the store must give the same dump.
  std::string sentDump;
  std::vector<std::pair<std::string, std::string>> headers;  // sent with the write
};

// Builds a Family from the facade's member pointers. P is the option record of the write and G the
// result record of the read. The pointer types fix the signatures: a read or removal that takes an
// options argument does not fit, and its closures must be set by the caller, as lifecycle does.
template <class P, class G>
Family Make(std::string name, std::string target, std::string op, std::string root, P sent,
            Done (BucketService::*put)(const cx_common::ContextPtr&, const P*) const,
            Read<G> (BucketService::*get)(const cx_common::ContextPtr&) const,
            Done (BucketService::*del)(const cx_common::ContextPtr&) const, std::string golden) {
  Family f;
  f.name = name;
  f.target = std::move(target);
  // The row names are joined from op, so op is the method's name without its verb:
  // "BucketReplication" gives "Bucket.PutBucketReplication" and "Bucket.GetBucketReplication".
  f.putRow = "Bucket.Put" + op;
  f.getRow = "Bucket.Get" + op;
  f.root = std::move(root);
  // The write takes a raw pointer to its options, and the closure runs after Make has returned, so
  // the closure has to own them. A shared pointer also lets copies of the std::function share one
  // record.
  auto shared = std::make_shared<P>(std::move(sent));
  f.put = [put, shared](Client& c) { return (c.Bucket.*put)(nullptr, shared.get()); };
  // A local copy for the closures to capture by value. A reference to f would dangle, because f is
  // moved or returned before the closures run.
  const std::string getRow = f.getRow;
  f.getRewritten = [get, getRow](Client& c) { return Rewritten(getRow, (c.Bucket.*get)(nullptr)); };
  f.getDump = [get, getRow](Client& c) { return DumpOf(getRow, (c.Bucket.*get)(nullptr)); };
  // A null pointer must leave f.del empty and not be wrapped. A wrapped one would make the
  // std::function test true, and the removal step would then call through a null member pointer.
  if (del != nullptr) f.del = [del](Client& c) { return (c.Bucket.*del)(nullptr); };
  f.golden = std::move(golden);
  // What the document says (the record less its fields that are not part of it).
  const rec::RecordDesc& d = *Row(f.putRow).bodyRecord;
  // The record is made from its field table, so this code works on any family's record without
  // naming its type.
  auto said = d.make();
  if (auto st = rec::ReadXml(d, said.get(), f.golden); !st) ADD_FAILURE() << name << ": " << st.error().Text();
  // Dumped with the write's body table, while getDump uses the read's result table. Comparing the
  // two also shows that both tables name the same members.
  f.sentDump = rec::Dump(d, said.get());
  return f;
}

// One block per configuration family: fill the options, then state by hand the document they must
// produce. The goldens are literals and not built from the field tables, so a change of element
// order, nesting or treatment of empty members shows up as a difference.
std::vector<Family> Families() {
  std::vector<Family> out;
  {
    // Every member of a rule is written, the empty ones too, each as one element.
    BucketPutCORSOptions o;
    // The values go by declaration order in BucketCORSRule, where MaxAgeSeconds (60) stands before
    // ExposeHeader. The second rule is all defaults, so its number is written as 0 and its strings
    // as empty elements.
    o.Rules = {{"r1", "GET", "*", "x-a", 60, "ETag", "true"}, {}};
    out.push_back(Make<BucketPutCORSOptions, BucketGetCORSResult>(
        "cors", "/?cors", "CORS", "CORSConfiguration", o, &BucketService::PutCORS, &BucketService::GetCORS,
        &BucketService::DeleteCORS,
        "<CORSConfiguration><CORSRule><ID>r1</ID><AllowedMethod>GET</AllowedMethod><AllowedOrigin>*</AllowedOrigin>"
        "<AllowedHeader>x-a</AllowedHeader><MaxAgeSeconds>60</MaxAgeSeconds><ExposeHeader>ETag</ExposeHeader>"
        "<AllowCredentials>true</AllowCredentials></CORSRule><CORSRule><ID></ID><AllowedMethod></AllowedMethod>"
        "<AllowedOrigin></AllowedOrigin><AllowedHeader></AllowedHeader><MaxAgeSeconds>0</MaxAgeSeconds>"
        "<ExposeHeader></ExposeHeader><AllowCredentials></AllowCredentials></CORSRule></CORSConfiguration>"));
  }
  {
    BucketPutInventoryOptions o;
    o.ID = "list1";
    o.IsEnabled = "true";
    o.IncludedObjectVersions = "All";
    o.Filter = BucketInventoryFilter{"logs/"};
    // A list of two values becomes two Field elements inside one OptionalFields element.
    o.OptionalFields = BucketInventoryOptionalFields{{"Size", "ETag"}};
    o.Schedule = {"Daily"};
    o.TimeHorizon = BucketInventoryTimeHorizon{100, 200};
    // The encryption is set but holds nothing. Being set is enough: the document still carries
    // Encryption with an empty SSE-VABO element.
    o.Destination = {"vrn::vabo::dest-1250000000", "100000", "out/", "CSV", BucketInventoryEncryption{}};
    // Not part of the write: the document alone is sent.
    o.XOptionHeader = fennic::Headers{{"X-Not-Sent", "1"}};
    out.push_back(Make<BucketPutInventoryOptions, BucketGetInventoryResult>(
        "inventory", "/?inventory", "Inventory", "ListInventoryConfigurationResult", o, &BucketService::PutInventory,
        &BucketService::GetInventory, &BucketService::DeleteInventory,
        "<ListInventoryConfigurationResult><InventoryConfiguration><Id>list1</Id><IsEnabled>true</IsEnabled>"
        "<IncludedObjectVersions>All</IncludedObjectVersions><Filter><Prefix>logs/</Prefix></Filter>"
        "<OptionalFields><Field>Size</Field><Field>ETag</Field></OptionalFields><Schedule><Frequency>Daily"
        "</Frequency></Schedule><TimeHorizon><StartTime>100</StartTime><EndTime>200</EndTime></TimeHorizon>"
        "<Destination><VABOBucketDestination><Bucket>vrn::vabo::dest-1250000000</Bucket><AccountId>100000"
        "</AccountId><Prefix>out/</Prefix><Format>CSV</Format><Encryption><SSE-VABO></SSE-VABO></Encryption>"
        "</VABOBucketDestination></Destination></InventoryConfiguration></ListInventoryConfigurationResult>"));
  }
  {
    BucketPutLifecycleOptions o;
    BucketLifecycleRule r;
    r.ID = "expire";
    r.Status = "Enabled";
    r.Filter = BucketLifecycleFilter{"tmp/"};
    // Two transitions, at 30 and 60 days, become two sibling Transition elements with no element
    // around the pair.
    r.Transition = {{30}, {60}};
    r.Expiration = BucketLifecycleExpiration{90, true};
    r.AbortIncompleteMultipartUpload = BucketLifecycleAbortIncompleteMultipartUpload{7};
    r.NoncurrentVersionExpiration = BucketLifecycleNoncurrentVersion{10};
    o.Rules = {r};
    // Body and header source both: its extra fields are sent.
    o.XOptionHeader = fennic::Headers{{"X-Lifecycle-Extra", "yes"}};
    // GetLifecycle and DeleteLifecycle take an options argument, so their pointers do not have the
    // types Make accepts, and null is passed for both. Make only captures the read's pointer and
    // does not call it.
    Family f = Make<BucketPutLifecycleOptions, BucketGetLifecycleResult>(
        "lifecycle", "/?lifecycle", "Lifecycle", "LifecycleConfiguration", o, &BucketService::PutLifecycle,
        nullptr, nullptr,
        "<LifecycleConfiguration><Rule><ID>expire</ID><Status>Enabled</Status><Filter><Prefix>tmp/</Prefix>"
        "</Filter><Transition><DaysAfterUpload>30</DaysAfterUpload></Transition><Transition><DaysAfterUpload>60"
        "</DaysAfterUpload></Transition><Expiration><Days>90</Days><ExpiredObjectDeleteMarker>true"
        "</ExpiredObjectDeleteMarker></Expiration><AbortIncompleteMultipartUpload><DaysAfterInitiation>7"
        "</DaysAfterInitiation></AbortIncompleteMultipartUpload><NoncurrentVersionExpiration><NoncurrentDays>10"
        "</NoncurrentDays></NoncurrentVersionExpiration></Rule></LifecycleConfiguration>");
    // Replaces the closure that holds the null pointer. This has to be done before any test runs
    // the family; getDump below needs the same, and del was left empty by Make.
    f.getRewritten = [](Client& c) { return Rewritten("Bucket.GetLifecycle", c.Bucket.GetLifecycle(nullptr)); };
    f.getDump = [](Client& c) { return DumpOf("Bucket.GetLifecycle", c.Bucket.GetLifecycle(nullptr)); };
    f.del = [](Client& c) { return c.Bucket.DeleteLifecycle(nullptr); };
    // The write must carry this field beside its document. It is the one family here that lists
    // any.
    f.headers = {{"X-Lifecycle-Extra", "yes"}};
    out.push_back(std::move(f));
  }
  {
    PutBucketReplicationOptions o;
    // The second rule shows what is left out and what is not: its empty ID and StorageClass have
    // no element in the golden, while its empty Prefix is written as an empty one.
    o.Rule = {{"r1", "Enabled", "logs/", {"vrn::vabo::backup-1250000000", "STANDARD"}},
              {"", "Disabled", "", {"vrn::vabo::other-1250000000", ""}}};
    out.push_back(Make<PutBucketReplicationOptions, GetBucketReplicationResult>(
        "replication", "/?replication", "BucketReplication", "ReplicationConfiguration", o,
        &BucketService::PutBucketReplication, &BucketService::GetBucketReplication,
        &BucketService::DeleteBucketReplication,
        "<ReplicationConfiguration><Rule><ID>r1</ID><Status>Enabled</Status><Prefix>logs/</Prefix><Destination>"
        "<Bucket>vrn::vabo::backup-1250000000</Bucket><StorageClass>STANDARD</StorageClass></Destination></Rule>"
        "<Rule><Status>Disabled</Status><Prefix></Prefix><Destination><Bucket>vrn::vabo::other-1250000000</Bucket>"
        "</Destination></Rule></ReplicationConfiguration>"));
  }
  {
    BucketPutTaggingOptions o;
    o.TagSet = {{"team", "data"}, {"cost", "a b"}};
    out.push_back(Make<BucketPutTaggingOptions, BucketGetTaggingResult>(
        "tagging", "/?tagging", "Tagging", "Tagging", o, &BucketService::PutTagging, &BucketService::GetTagging,
        &BucketService::DeleteTagging,
        "<Tagging><TagSet><Tag><Key>team</Key><Value>data</Value></Tag><Tag><Key>cost</Key><Value>a b</Value></Tag>"
        "</TagSet></Tagging>"));
  }
  {
    BucketPutVersionOptions o;
    // Versioning passes a null removal because the table has no such row, so the wire test ends
    // this family after its reads.
    o.Status = "Suspended";
    out.push_back(Make<BucketPutVersionOptions, BucketGetVersionResult>(
        "versioning", "/?versioning", "Versioning", "VersioningConfiguration", o, &BucketService::PutVersioning,
        &BucketService::GetVersioning, nullptr,
        "<VersioningConfiguration><Status>Suspended</Status></VersioningConfiguration>"));
  }
  {
    BucketPutWebsiteOptions o;
    o.Index = "index.html";
    o.RedirectProtocol = RedirectRequestsProtocol{"https"};
    o.Error = WebsiteErrorDocument{"404.html"};
    // The outer braces are the record, the next its vector, the inner ones six strings in
    // declaration order. The first rule matches an error code and redirects to a host and key; the
    // second matches "docs/" and swaps the prefix for "documents/". Empty strings leave no
    // element, so each rule writes only its own parts.
    o.RoutingRules = WebsiteRoutingRules{{{"404", "", "https", "h.example", "x.html", ""},
                                          {"", "docs/", "", "", "", "documents/"}}};
    out.push_back(Make<BucketPutWebsiteOptions, BucketGetWebsiteResult>(
        "website", "/?website", "Website", "WebsiteConfiguration", o, &BucketService::PutWebsite,
        &BucketService::GetWebsite, &BucketService::DeleteWebsite,
        "<WebsiteConfiguration><IndexDocument><Suffix>index.html</Suffix></IndexDocument><RedirectAllRequestsTo>"
        "<Protocol>https</Protocol></RedirectAllRequestsTo><ErrorDocument><Key>404.html</Key></ErrorDocument>"
        "<RoutingRules><RoutingRule><Condition><HttpErrorCodeReturnedEquals>404</HttpErrorCodeReturnedEquals>"
        "</Condition><Redirect><Protocol>https</Protocol><HostName>h.example</HostName><ReplaceKeyWith>x.html"
        "</ReplaceKeyWith></Redirect></RoutingRule><RoutingRule><Condition><KeyPrefixEquals>docs/</KeyPrefixEquals>"
        "</Condition><Redirect><ReplaceKeyPrefixWith>documents/</ReplaceKeyPrefixWith></Redirect></RoutingRule>"
        "</RoutingRules></WebsiteConfiguration>"));
  }
  return out;
}

// The table as the operations are listed: method, path and query, where the options go, the
// document's and the answer's roots, and the attempts.
TEST(InternalBucketRowsTest, OneRowPerOperation) {
  // What one row must say. An empty body or result means the row has no such document; query and
  // headers say which kinds of option field it has.
  struct Want {
    std::string name, method, path;
    bool query, headers;
    std::string body, result;
    bool retry;
  };
  // Rows are looked up by name, so this order is for reading and is not checked. Service.Get is
  // the one row with a single attempt.
  const std::vector<Want> want = {
      {"Bucket.Put", "PUT", "/", false, true, "", "", true},
      {"Bucket.Delete", "DELETE", "/", false, true, "", "", true},
      {"Bucket.Head", "HEAD", "/", false, true, "", "", true},
      {"Bucket.GetObjectVersions", "GET", "/?versions", true, true, "", "ListVersionsResult", true},
      {"Bucket.GetCORS", "GET", "/?cors", false, false, "", "CORSConfiguration", true},
      {"Bucket.PutCORS", "PUT", "/?cors", false, false, "CORSConfiguration", "", true},
      {"Bucket.DeleteCORS", "DELETE", "/?cors", false, false, "", "", true},
      {"Bucket.PutInventory", "PUT", "/?inventory", false, false, "ListInventoryConfigurationResult", "", true},
      {"Bucket.GetInventory", "GET", "/?inventory", false, false, "", "ListInventoryConfigurationResult", true},
      {"Bucket.DeleteInventory", "DELETE", "/?inventory", false, false, "", "", true},
      {"Bucket.GetLifecycle", "GET", "/?lifecycle", false, true, "", "LifecycleConfiguration", true},
      {"Bucket.PutLifecycle", "PUT", "/?lifecycle", false, true, "LifecycleConfiguration", "", true},
      {"Bucket.DeleteLifecycle", "DELETE", "/?lifecycle", false, true, "", "", true},
      {"Bucket.PutBucketReplication", "PUT", "/?replication", false, false, "ReplicationConfiguration", "", true},
      {"Bucket.GetBucketReplication", "GET", "/?replication", false, false, "", "ReplicationConfiguration", true},
      {"Bucket.DeleteBucketReplication", "DELETE", "/?replication", false, false, "", "", true},
      {"Bucket.GetTagging", "GET", "/?tagging", false, false, "", "Tagging", true},
      {"Bucket.PutTagging", "PUT", "/?tagging", false, false, "Tagging", "", true},
      {"Bucket.DeleteTagging", "DELETE", "/?tagging", false, false, "", "", true},
      {"Bucket.PutVersioning", "PUT", "/?versioning", false, false, "VersioningConfiguration", "", true},
      {"Bucket.GetVersioning", "GET", "/?versioning", false, false, "", "VersioningConfiguration", true},
      {"Bucket.PutWebsite", "PUT", "/?website", false, false, "WebsiteConfiguration", "", true},
      {"Bucket.GetWebsite", "GET", "/?website", false, false, "", "WebsiteConfiguration", true},
      {"Bucket.DeleteWebsite", "DELETE", "/?website", false, false, "", "", true},
      {"Service.Get", "GET", "/", false, false, "", "ListAllMyBucketsResult", false},
  };
  // The loop below visits the expected names only. The equal size is what reveals a row added to
  // the table without an expectation here.
  ASSERT_EQ(InternalBucketOps().size(), want.size());
  for (const auto& w : want) {
    SCOPED_TRACE(w.name);
    const trelkit::OpDef& op = Row(w.name);
    EXPECT_EQ(op.method, w.method);
    EXPECT_EQ(op.path, w.path);
    // Options of query fields, of header fields, or none.
    const bool hasQuery = op.options != nullptr &&
                          std::any_of(op.options->fields.begin(), op.options->fields.end(),
                                      [](const rec::Field& f) { return f.kind == rec::Kind::Query; });
    // Named fields and the free set of extra fields both count. A row with null options has
    // neither query nor header fields.
    const bool hasHeaders = op.options != nullptr &&
                            std::any_of(op.options->fields.begin(), op.options->fields.end(), [](const rec::Field& f) {
                              return f.kind == rec::Kind::Header || f.kind == rec::Kind::FreeHeaders;
                            });
    EXPECT_EQ(hasQuery, w.query);
    // PutInventory expects false although its record has XOptionHeader: that member is not sent,
    // so its row must not list header options.
    EXPECT_EQ(hasHeaders, w.headers);
    EXPECT_EQ(op.bodyRecord ? std::string(op.bodyRecord->root) : "", w.body);
    // The body kind and the body record are separate members of a row. They must agree: XML
    // exactly when a document root is expected.
    EXPECT_EQ(op.body == trelkit::BodyKind::Xml, !w.body.empty());
    EXPECT_EQ(op.resultRecord ? std::string(op.resultRecord->root) : "", w.result);
    EXPECT_EQ(op.retry, w.retry);
  }
}

// Each family runs through one chain on the same server: write, read from the store, canned read,
// read with a wrong root, removal, read after removal. The steps depend on their order, since the
// stored read needs the write before it and the last read needs the removal.
TEST_F(InternalBucketTest, ConfigurationFamiliesOnTheWireCannedAndStored) {
  for (const Family& f : Families()) {
    SCOPED_TRACE(f.name);
    Take();
    // The write: one request, the document byte for byte, its digest confirmed by the stand-in.
    auto put = f.put(*client_);
    ASSERT_TRUE(put.has_value()) << put.error().Text();
    auto sent = Take();
    // Exactly one entry means the write was accepted at its first attempt. ASSERT is used because
    // the next lines index the vector.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "PUT");
    EXPECT_EQ(sent[0].target, f.target);
    EXPECT_EQ(sent[0].signature, "ok");
    EXPECT_EQ(sent[0].content_md5, "ok");
    EXPECT_EQ(sent[0].Header("Content-Type"), "application/xml");
    EXPECT_EQ(sent[0].body, f.golden);
    // Only the inventory family sets this field on its options; for the others the check holds
    // trivially.
    EXPECT_FALSE(sent[0].HasHeader("X-Not-Sent"));
    for (const auto& [name, value] : f.headers) EXPECT_EQ(sent[0].Header(name), value) << name;
    EXPECT_EQ(Row(f.putRow).bodyRecord->root, f.root);
    EXPECT_EQ(Row(f.getRow).resultRecord->root, f.root);

    // Read back from the store: the same members.
    EXPECT_EQ(f.getDump(*client_), f.sentDump);
    sent = Take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "GET");
    EXPECT_EQ(sent[0].target, f.target);
    EXPECT_EQ(sent[0].body_length, 0u);

    // A canned answer (with an element no record names) decodes member by member.
    std::string canned = f.golden;
    // Inserts just behind the root's opening tag, so the unknown element becomes the root's first
    // child. For "<CORSConfiguration>" the '>' is at index 18 and the insertion at 19.
    canned.insert(canned.find('>') + 1, "<Unknown>x</Unknown>");
    ASSERT_TRUE(ops_.server->AddFault(BodyFault("GET", f.target, canned)).has_value());
    // Equality with golden proves two things at once: the unknown element was skipped without an
    // error, and each known member was decoded, since a lost one would be missing from the
    // rewritten text.
    EXPECT_EQ(f.getRewritten(*client_), f.golden);
    // Another root is no answer of this read.
    ASSERT_TRUE(ops_.server->AddFault(BodyFault("GET", f.target, "<Other></Other>")).has_value());
    // The streamed message is evaluated only when the check fails, so a passing run sends one
    // request here.
    EXPECT_TRUE(f.getRewritten(*client_).starts_with("error: ")) << f.getRewritten(*client_);

    if (f.del) {
      // Drops the entries of the two reads above, so that the removal is the one request counted
      // next.
      Take();
      auto del = f.del(*client_);
      ASSERT_TRUE(del.has_value()) << del.error().Text();
      sent = Take();
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0].method, "DELETE");
      EXPECT_EQ(sent[0].target, f.target);
      // Gone from the store: the read is the service's 404.
      auto gone = f.getDump(*client_);
      EXPECT_TRUE(gone.find("404") != std::string::npos) << gone;
    }
  }
}

// Every read of the table answered with an empty body: no error, and an empty record.
TEST_F(InternalBucketTest, EmptyAnswersGiveEmptyRecords) {
  // One read: its row for the record type, the target its fault answers, and the call that dumps
  // the result.
  struct Case {
    std::string row, target;
    std::function<std::string(Client&)> dump;
  };
  const std::vector<Case> cases = {
      {"Bucket.GetCORS", "/?cors", [](Client& c) { return DumpOf("Bucket.GetCORS", c.Bucket.GetCORS(nullptr)); }},
      {"Bucket.GetInventory", "/?inventory",
       [](Client& c) { return DumpOf("Bucket.GetInventory", c.Bucket.GetInventory(nullptr)); }},
      {"Bucket.GetLifecycle", "/?lifecycle",
       [](Client& c) { return DumpOf("Bucket.GetLifecycle", c.Bucket.GetLifecycle(nullptr)); }},
      {"Bucket.GetBucketReplication", "/?replication",
       [](Client& c) { return DumpOf("Bucket.GetBucketReplication", c.Bucket.GetBucketReplication(nullptr)); }},
      {"Bucket.GetTagging", "/?tagging",
       [](Client& c) { return DumpOf("Bucket.GetTagging", c.Bucket.GetTagging(nullptr)); }},
      {"Bucket.GetVersioning", "/?versioning",
       [](Client& c) { return DumpOf("Bucket.GetVersioning", c.Bucket.GetVersioning(nullptr)); }},
      {"Bucket.GetWebsite", "/?website",
       [](Client& c) { return DumpOf("Bucket.GetWebsite", c.Bucket.GetWebsite(nullptr)); }},
      {"Bucket.GetObjectVersions", "/?versions",
       [](Client& c) { return DumpOf("Bucket.GetObjectVersions", c.Bucket.GetObjectVersions(nullptr)); }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.row);
    // The target must match the request exactly as sent, which is why the versions case is called
    // without options.
    ASSERT_TRUE(ops_.server->AddFault(BodyFault("GET", tc.target, "")).has_value());
    const rec::RecordDesc& d = *Row(tc.row).resultRecord;
    // The expected value is a default record made from the same table, so a member added to a
    // record is covered without editing this test.
    auto fresh = d.make();
    EXPECT_EQ(tc.dump(*client_), rec::Dump(d, fresh.get()));
  }
}

// Three parts share one journal and are split by Take: the bucket's own life, the versions listing
// without and with options, and the lifecycle calls with extra fields.
TEST_F(InternalBucketTest, BasicsVersionsAndHeaderOptions) {
  // The bucket itself: head, delete, put again.
  Take();
  auto head = client_->Bucket.Head(nullptr);
  ASSERT_TRUE(head.has_value()) << head.error().Text();
  BucketHeaderOptions extra;
  extra.XOptionHeader = fennic::Headers{{"X-Why", "cleanup"}};
  auto del = client_->Bucket.Delete(nullptr, &extra);
  ASSERT_TRUE(del.has_value()) << del.error().Text();
  // The bucket has just been deleted and the server does not create buckets by itself, so this
  // head must fail. The create below then succeeds because the name is free again.
  auto missing = client_->Bucket.Head(nullptr);
  ASSERT_FALSE(missing.has_value());
  // AnswerOf reaches the service's answer of a failed call too, which is how the status is read
  // when there is no value.
  EXPECT_EQ(trelkit::AnswerOf(missing)->StatusCode, 404);
  BucketPutOptions none;
  auto put = client_->Bucket.Put(nullptr, &none);
  ASSERT_TRUE(put.has_value()) << put.error().Text();
  BucketPutOptions acl;
  acl.XVaboACL = "private";
  // The bucket is there now: the second create is refused, but it went out with its field.
  (void)client_->Bucket.Put(nullptr, &acl);
  auto sent = Take();
  // Five calls, five entries: neither the 404 nor the refused create was tried again. The indexes
  // below follow the call order, so 1 is the delete, 3 the create without an ACL and 4 the one
  // with it.
  ASSERT_EQ(sent.size(), 5u);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"HEAD", "/"}, {"DELETE", "/"}, {"HEAD", "/"}, {"PUT", "/"}, {"PUT", "/"}};
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(sent[i].method, want[i].first) << i;
    EXPECT_EQ(sent[i].target, want[i].second) << i;
    EXPECT_EQ(sent[i].signature, "ok") << i;
  }
  EXPECT_EQ(sent[1].Header("X-Why"), "cleanup");
  // An empty ACL sends no field; a PUT without a body says so.
  EXPECT_FALSE(sent[3].HasHeader("x-vabo-acl"));
  EXPECT_EQ(sent[3].Header("Content-Length"), "0");
  EXPECT_EQ(sent[4].Header("x-vabo-acl"), "private");

  // Versions without options: exactly "/?versions", and no field a plain read does not have.
  ASSERT_TRUE(ops_.server->AddFault(BodyFault("GET", "/?versions", "")).has_value());
  ASSERT_TRUE(client_->Bucket.GetObjectVersions(nullptr).has_value());
  ASSERT_TRUE(ops_.server->AddFault(BodyFault("GET", "/?cors", "")).has_value());
  ASSERT_TRUE(client_->Bucket.GetCORS(nullptr).has_value());
  sent = Take();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].target, "/?versions");
  EXPECT_TRUE(sent[0].query.size() == 1 && sent[0].query[0].first == "versions");
  // Only the names are compared, since values such as the signature may differ between two
  // requests. The CORS read takes no options and so gives the baseline.
  std::set<std::string> names[2];
  for (int i = 0; i < 2; ++i)
    for (const auto& h : sent[i].headers) names[i].insert(h.first);
  EXPECT_EQ(names[0], names[1]);

  // With options: the query sorted, a blank as "%20", the extra field sent.
  BucketGetObjectVersionsOptions vo;
  // Delimiter and VersionIdMarker stay empty and must not appear in the target checked below.
  vo.Prefix = "a b";
  vo.KeyMarker = "k/1";
  vo.MaxKeys = 10;
  vo.XOptionHeader = fennic::Headers{{"X-Extra", "1"}};
  // Written in the record's table order and without its empty members (VersionIdMarker,
  // Delimiter), because it must equal the rewritten record byte for byte. The delete marker has no
  // Owner, which must stay absent as well.
  const std::string canned =
      "<ListVersionsResult><Name>ops-1250000000</Name><Prefix>a b</Prefix><KeyMarker>k/1</KeyMarker>"
      "<MaxKeys>10</MaxKeys><IsTruncated>true</IsTruncated><NextKeyMarker>n</NextKeyMarker>"
      "<NextVersionIdMarker>v9</NextVersionIdMarker><CommonPrefixes><Prefix>a b/c/</Prefix></CommonPrefixes>"
      "<Version><Key>a b</Key><VersionId>v1</VersionId><IsLatest>true</IsLatest><LastModified>2026-01-02T03:04:05Z"
      "</LastModified><ETag>\"e\"</ETag><Size>12</Size><StorageClass>STANDARD</StorageClass><Owner><uin>1</uin>"
      "<ID>o</ID><DisplayName>d</DisplayName></Owner></Version><DeleteMarker><Key>a b2</Key><VersionId>v2"
      "</VersionId><IsLatest>true</IsLatest><LastModified>2026-01-02T03:04:06Z</LastModified></DeleteMarker>"
      "</ListVersionsResult>";
  // The trailing star is needed because the target now goes on with the option fields after
  // "versions".
  ASSERT_TRUE(ops_.server->AddFault(BodyFault("GET", "/?versions*", canned)).has_value());
  auto versions = client_->Bucket.GetObjectVersions(nullptr, &vo);
  EXPECT_EQ(Rewritten("Bucket.GetObjectVersions", versions), canned);
  sent = Take();
  ASSERT_EQ(sent.size(), 1u);
  // The operation's own "versions" stays first and has no "=". The fields follow sorted by name,
  // and the slash of "k/1" is escaped as "%2F".
  EXPECT_EQ(sent[0].target, "/?versions&key-marker=k%2F1&max-keys=10&prefix=a%20b");
  EXPECT_EQ(sent[0].Header("X-Extra"), "1");
  EXPECT_EQ(sent[0].signature, "ok");

  // Lifecycle reads and removals take extra fields too.
  BucketGetLifecycleOptions lo;
  lo.XOptionHeader = fennic::Headers{{"X-Reader", "me"}};
  ASSERT_TRUE(ops_.server->AddFault(BodyFault("GET", "/?lifecycle", "")).has_value());
  ASSERT_TRUE(client_->Bucket.GetLifecycle(nullptr, &lo).has_value());
  // No lifecycle was written in this test, so this also shows that removing an absent
  // configuration is a success.
  ASSERT_TRUE(client_->Bucket.DeleteLifecycle(nullptr, &lo).has_value());
  sent = Take();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].Header("X-Reader"), "me");
  EXPECT_EQ(sent[1].Header("X-Reader"), "me");
  EXPECT_EQ(sent[1].method, "DELETE");
}

TEST_F(InternalBucketTest, ListOfBucketsOnceThroughSend) {
  // A second client is needed because the list is served by another listener than the bucket's
  // endpoint. Key and Host are the same as those of client_.
  auto services = ClientOf(ops_.server->Endpoint("service"));
  Take();
  auto got = services->Service.Get(nullptr);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  ASSERT_EQ(got->Result.Buckets.size(), 1u);
  EXPECT_EQ(got->Result.Buckets[0].Name, kBucket);
  EXPECT_FALSE(got->Result.Buckets[0].CreateDate.empty());
  EXPECT_FALSE(got->Result.IsTruncated);
  auto sent = Take();
  ASSERT_EQ(sent.size(), 1u);
  // The listener's name in the entry proves which endpoint was reached; the target alone is "/"
  // for both a bucket and the list.
  EXPECT_EQ(sent[0].listener, "service");
  EXPECT_EQ(sent[0].target, "/");
  EXPECT_EQ(sent[0].signature, "ok");

  // The second bucket has a name only. Its empty ACL and date must be left out when the record is
  // written again, or the comparison below would fail.
  const std::string canned =
      "<ListAllMyBucketsResult><Buckets><Bucket><Name>a-1</Name><x-vabo-acl>private</x-vabo-acl><CreateDate>"
      "2026-01-01</CreateDate></Bucket><Bucket><Name>b-2</Name></Bucket></Buckets><Marker>m</Marker><NextMarker>n"
      "</NextMarker><IsTruncated>true</IsTruncated></ListAllMyBucketsResult>";
  ASSERT_TRUE(ops_.server->AddFault(BodyFault("GET", "/", canned)).has_value());
  EXPECT_EQ(Rewritten("Service.Get", services->Service.Get(nullptr)), canned);
  EXPECT_EQ(Row("Service.Get").resultRecord->root, std::string("ListAllMyBucketsResult"));

  // A 503 is not tried again.
  ASSERT_TRUE(ops_.server->AddFault(StatusFault("GET", 3, 503)).has_value());
  Take();
  auto refused = services->Service.Get(nullptr);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(trelkit::AnswerOf(refused)->StatusCode, 503);
  EXPECT_EQ(Take().size(), 1u);
}

// The retry rule of the bucket rows: 500 and above, and the statuses listed, up to Count attempts;
// other statuses once.
TEST_F(InternalBucketTest, BucketRowsRetryUpToTheCount) {
  // The fixture's client has the default configuration, so this test builds its own, with three
  // attempts and 429 added to the statuses worth retrying.
  Config conf;
  conf.RetryOpt.Count = 3;
  conf.RetryOpt.StatusCode = {429};
  auto c = ClientOf(ops_.server->Endpoint(), conf);
  // faults is how many requests get the status before the server answers normally; attempts is how
  // many requests must then be seen.
  struct Case {
    std::string name;
    int status;
    int faults;
    size_t attempts;
    bool ok;
  };
  // With a Count of 3, three faults use up all attempts and the call fails. With one 503 the first
  // attempt fails and the second is served, giving two attempts and a success. 403 is below 500
  // and not listed, so it stops after one.
  const std::vector<Case> cases = {
      {"503 every time", 503, 3, 3, false},
      {"503 then served", 503, 1, 2, true},
      {"listed 429", 429, 3, 3, false},
      {"403 once", 403, 3, 1, false},
  };
  BucketPutVersionOptions v;
  v.Status = "Enabled";
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A case can leave faults unused, as the 403 one leaves two of its three. Clearing first keeps
    // them from answering the next case, whatever the order of the table.
    ops_.server->ClearFaults();
    ASSERT_TRUE(ops_.server->AddFault(StatusFault("PUT", tc.faults, tc.status)).has_value());
    Take();
    auto put = c->Bucket.PutVersioning(nullptr, &v);
    EXPECT_EQ(put.has_value(), tc.ok);
    if (!tc.ok) {
      // Gives null when the error is not an answer of the service, so the pointer is checked
      // before its status is read.
      const auto* er = trelkit::AsErrorResponse(put.error());
      ASSERT_NE(er, nullptr) << put.error().Text();
      EXPECT_EQ(er->StatusCode(), tc.status);
    }
    auto sent = Take();
    ASSERT_EQ(sent.size(), tc.attempts);
    // The same document each time, and no retry marker in this variant.
    for (const auto& e : sent) {
      // Each attempt must send the whole document again; a body already consumed by the first
      // attempt would show up here as an empty one.
      EXPECT_EQ(e.body, "<VersioningConfiguration><Status>Enabled</Status></VersioningConfiguration>");
      EXPECT_FALSE(e.HasHeader("X-Vabo-Sdk-Retry"));
    }
  }
}

// The public list of buckets, beside the internal one: on ServiceURL, each filter once.
TEST(PublicServiceListTest, FiltersGoToTheServiceURLOnce) {
  ::testing_vabo::Options o;
  // This test stands outside the fixture and leaves the signing form at its default, because the
  // public client signs here.
  o.listeners = {"service"};
  auto ops = trelkit::testutil::StartOps(std::move(o));
  ASSERT_TRUE(ops.server);
  // The public client takes the list from a URL of its own, apart from the bucket's, so it is
  // pointed at the service listener before the call.
  ops.client->BaseURL.ServiceURL = *trelkit::Url::Parse(ops.server->Endpoint("service"));
  // The qualifier matters: internal_trelkit has a record of the same name with no members.
  trelkit::ServiceGetOptions so;
  so.TagKey = "team";
  so.TagValue = "a b";
  so.MaxKeys = 10;
  so.Marker = "m1";
  so.Range = "gt";
  so.CreateTime = 1700000000;
  so.Region = "ap-x";
  auto got = ops.client->Service.Get(nullptr, &so);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  ASSERT_EQ(got->Result.Buckets.size(), 1u);
  EXPECT_EQ(got->Result.Buckets[0].Name, kBucket);
  auto sent = ops.server->Journal();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].listener, "service");
  EXPECT_EQ(sent[0].path, "/");
  EXPECT_EQ(sent[0].signature, "ok");
  // A multiset keeps repeats, so a filter sent twice would make the comparison fail; a set would
  // hide it.
  std::multiset<std::string> names;
  for (const auto& q : sent[0].query) names.insert(q.first);
  const std::multiset<std::string> want = {"create-time", "marker", "max-keys", "range", "region", "tagkey",
                                           "tagvalue"};
  EXPECT_EQ(names, want);
  // The fields are sorted by name here too, but the blank of "a b" goes out as "+", where the
  // internal versions listing sends "%20".
  EXPECT_EQ(sent[0].target,
            "/?create-time=1700000000&marker=m1&max-keys=10&range=gt&region=ap-x&tagkey=team&tagvalue=a+b");
}

}  // namespace
}  // namespace internal_trelkit
