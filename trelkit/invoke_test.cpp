// Rows through invoke and the real pipeline, judged from the stand-in's journal: what reached the
// wire (target, fields, body digest, signature) and how many attempts a row makes.
#include "trelkit/invoke.h"

#include <gtest/gtest.h>

#include "trelkit/ops_testing.h"

namespace trelkit {
namespace {

using rec::Kind;
using testutil::StatusFault;

// B is declared before A so that declaration order differs from the sorted order the tests expect.
// Members left empty stay off the wire, and the two secret ones serve the masking checks.
struct CorsQuery {
  std::string B, A;
  std::string Password, Sign;
};
const rec::Field kCorsQueryFields[] = {
    TK_FIELD(CorsQuery, B, "b", Kind::Query, rec::kOmit),
    TK_FIELD(CorsQuery, A, "a", Kind::Query, rec::kOmit),
    TK_FIELD(CorsQuery, Password, "password", Kind::Query, rec::kOmit | rec::kSecret),
    TK_FIELD(CorsQuery, Sign, "sign", Kind::Query, rec::kOmit | rec::kSecret),
};
const rec::RecordDesc kCorsQuery{"CorsQuery", "", kCorsQueryFields};

struct TypeHeader {
  std::string ContentType;
};
const rec::Field kTypeHeaderFields[] = {TK_FIELD(TypeHeader, ContentType, "Content-Type", Kind::Header, rec::kOmit)};
const rec::RecordDesc kTypeHeader{"TypeHeader", "", kTypeHeaderFields};

struct Rule {
  std::string ID;
  std::vector<std::string> Methods;
};
// An empty wire name falls back to the member's name, so ID is written as an ID element. The list
// repeats its element without a wrapper: two methods give two AllowedMethod elements in a row.
const rec::Field kRuleFields[] = {
    TK_FIELD(Rule, ID, "", Kind::Element, rec::kOmit),
    TK_FIELD(Rule, Methods, "AllowedMethod", Kind::Element, rec::kList),
};
const rec::RecordDesc kRule{"Rule", "", kRuleFields};
const rec::RecordDesc& Describe(const Rule*) { return kRule; }
struct Config {
  std::vector<Rule> Rules;
};
const rec::Field kConfigFields[] = {TK_FIELD(Config, Rules, "Rule", Kind::Element, rec::kList)};
const rec::RecordDesc kConfig{"Config", "Config", kConfigFields};

struct JobResult {
  std::string JobId;
  std::string RequestId;  // h:"x-vabo-request-id"
};
const rec::Field kJobResultFields[] = {
    TK_FIELD(JobResult, JobId, "", Kind::Element, rec::kOmit),
    TK_FIELD(JobResult, RequestId, "x-vabo-request-id", Kind::Header, rec::kOmit),
};
const rec::RecordDesc kJobResult{"JobResult", "Job", kJobResultFields};

// The path already holds a query, so options have to join it with "&", where the bare path of
// kGetD needs "?".
const OpDef kGetCors{.name = "GetCORS", .facade = "Bucket", .method = "GET", .path = "/?cors", .options = &kCorsQuery,
                     .result = ResultKind::Xml, .resultRecord = &kConfig};
const OpDef kPutCors{.name = "PutCORS", .facade = "Bucket", .method = "PUT", .path = "/?cors", .body = BodyKind::Xml,
                     .bodyRecord = &kConfig, .headers = &kTypeHeader};
const OpDef kPostNone{.name = "PostNone", .facade = "Bucket", .method = "POST", .path = "/?restore"};
const OpDef kGetKey{.name = "GetKeyTagging", .facade = "Object", .method = "GET", .path = "<key>?tagging"};
const OpDef kPutStream{.name = "PutStream", .facade = "Object", .method = "PUT", .path = "<key>", .body = BodyKind::Stream};
// This row goes to the Batch base URL, which SetUp points at a second listener. It takes one path
// argument and opts out of retries, so a 503 ends it after one attempt.
const OpDef kDescribeJob{.name = "DescribeJob", .facade = "Batch", .method = "GET", .base = BaseKind::Batch,
                         .path = "/jobs/%s", .argNames = {"id"}, .result = ResultKind::Xml, .resultRecord = &kJobResult,
                         .retry = false};
const OpDef kGetD{.name = "GetD", .facade = "Object", .method = "GET", .path = "/d", .options = &kCorsQuery};

// The record pointers are untyped, so the caller must pass the struct that the row's own table
// describes, such as a CorsQuery for kGetCors; the compiler cannot catch a mismatch. A null
// pointer leaves that part out of the request.
InvokeArgs With(std::span<const std::string_view> path = {}, const void* options = nullptr, const void* body = nullptr,
                const void* headers = nullptr) {
  InvokeArgs a;
  a.path = path;
  a.options = options;
  a.body = body;
  a.headers = headers;
  return a;
}

class InvokeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::testing_vabo::Options o;
    o.listeners = {"batch"};
    ops_ = testutil::StartOps(std::move(o));
    ASSERT_TRUE(ops_.server);
    ops_.client->BaseURL.BatchURL = *Url::Parse(ops_.server->Endpoint("batch"));
    // Count is the total number of attempts, not the extra ones: the 503 case on kGetCors expects
    // three journal entries from it.
    ops_.client->Conf.RetryOpt.Count = 3;
  }
  Client& client() { return *ops_.client; }
  std::vector<::testing_vabo::JournalEntry> Journal() { return ops_.server->Journal(); }

  testutil::Ops ops_;
};

TEST_F(InvokeTest, QueryRecordsJoinTheFixedQuerySortedAndFormEncoded) {
  // The form rule turns the blank into "+" and "!" into %21, the two empty members are dropped,
  // and "a" sorts ahead of "b", which gives a=%21&b=x+y after the fixed part.
  CorsQuery q{"x y", "!", "", ""};
  ASSERT_TRUE(invoke(client(), nullptr, kGetCors, With({}, &q)));
  ASSERT_TRUE(invoke(client(), nullptr, kGetCors, {}));
  const auto j = Journal();
  ASSERT_EQ(j.size(), 2u);
  EXPECT_EQ(j[0].target, "/?cors&a=%21&b=x+y");
  EXPECT_EQ(j[1].target, "/?cors");  // absent options add nothing
  EXPECT_FALSE(j[1].HasHeader("Content-Length"));
  for (const auto& e : j) EXPECT_EQ(e.signature, "ok") << e.target;
}

TEST_F(InvokeTest, BodiesLengthsDigestsAndTypes) {
  Config c;
  c.Rules = {{"r1", {"GET", "PUT"}}};
  TypeHeader text{"text/plain"};
  // Three calls of one row show where the type comes from: the default for an XML body, then the
  // caller's header record in its place, then no body at all, which drops the digest too.
  ASSERT_TRUE(invoke(client(), nullptr, kPutCors, With({}, nullptr, &c)));
  ASSERT_TRUE(invoke(client(), nullptr, kPutCors, With({}, nullptr, &c, &text)));
  ASSERT_TRUE(invoke(client(), nullptr, kPutCors, {}));
  ASSERT_TRUE(ops_.server->AddFault(testutil::BodyFault("POST", "/?restore", "")));
  ASSERT_TRUE(invoke(client(), nullptr, kPostNone, {}));
  ASSERT_TRUE(invoke(client(), nullptr, kGetCors, {}));
  const auto j = Journal();
  ASSERT_EQ(j.size(), 5u);
  const std::string doc = "<Config><Rule><ID>r1</ID><AllowedMethod>GET</AllowedMethod><AllowedMethod>PUT</AllowedMethod></Rule></Config>";
  EXPECT_EQ(j[0].body, doc);
  EXPECT_EQ(j[0].content_md5, "ok");
  EXPECT_EQ(j[0].Header("Content-Type"), "application/xml");
  EXPECT_EQ(j[0].Header("Content-Length"), std::to_string(doc.size()));
  EXPECT_EQ(j[1].content_md5, "ok");
  EXPECT_EQ(j[1].Header("Content-Type"), "text/plain");
  // A PUT or POST without a body says so with a zero length; a GET says nothing.
  EXPECT_EQ(j[2].Header("Content-Length"), "0");
  EXPECT_EQ(j[2].content_md5, "absent");
  EXPECT_EQ(j[3].method, "POST");
  EXPECT_EQ(j[3].Header("Content-Length"), "0");
  EXPECT_FALSE(j[4].HasHeader("Content-Length"));
  for (const auto& e : j) EXPECT_EQ(e.signature, "ok") << e.target;
}

TEST_F(InvokeTest, PathArgumentsAreEscapedByTheirRule) {
  const std::string_view key[] = {"a/b c"};
  // The failed answer does not matter here: the request was journaled all the same, and it is the
  // first of the three entries checked below.
  ASSERT_FALSE(invoke(client(), nullptr, kGetKey, With(key)));  // the stand-in has no tagging: 404
  const std::string_view id[] = {"a/b?c"};
  ASSERT_TRUE(ops_.server->AddFault(testutil::BodyFault("GET", "/jobs/*", "<Job><JobId>j1</JobId></Job>")));
  auto r = invokeFor<JobResult>(client(), nullptr, kDescribeJob, With(id));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Result.JobId, "j1");
  EXPECT_FALSE(r->Result.RequestId.empty());  // a header member of the result record
  // These marks pass through a path argument unchanged, although the query encoder turns "!" into
  // %21. The two escape rules differ and cannot stand in for each other.
  const std::string_view plain[] = {"Job-1_x.y!~*'()"};
  ASSERT_TRUE(ops_.server->AddFault(testutil::BodyFault("GET", "/jobs/*", "<Job/>")));
  ASSERT_TRUE(invokeFor<JobResult>(client(), nullptr, kDescribeJob, With(plain)));
  const auto j = Journal();
  ASSERT_EQ(j.size(), 3u);
  // A key argument is escaped whole: "/" becomes %2F and a blank becomes %20, not the "+" of a
  // query. The journal's target is the raw form and its path the decoded one.
  EXPECT_EQ(j[0].target, "/a%2Fb%20c?tagging");
  EXPECT_EQ(j[0].path, "/a/b c");
  EXPECT_EQ(j[1].target, "/jobs/a%2Fb%3Fc");
  EXPECT_EQ(j[1].listener, "batch");
  EXPECT_EQ(j[2].target, "/jobs/Job-1_x.y!~*'()");  // ids of unreserved bytes go unchanged
  for (const auto& e : j) EXPECT_EQ(e.signature, "ok") << e.target;

  // An id cannot re-address a signed request: no new parameter, no climbing out of the path.
  const OpDef inventory{.name = "GetInventory", .facade = "Bucket", .method = "GET", .path = "/?inventory&id=%s"};
  const std::string_view injected[] = {"a&id=b"};
  // BuildURI only builds the text, so nothing is sent from here on. With "&" and "=" escaped, the
  // argument stays one value of id instead of adding a second parameter.
  EXPECT_EQ(*BuildURI(inventory, injected), "/?inventory&id=a%26id%3Db");
  const std::string_view climbing[] = {"../x?y"};
  // The dots stay, but the slash turns into %2F, so the argument remains a single path segment and
  // not a step up; the escaped "?" cannot open a query.
  EXPECT_EQ(*BuildURI(kDescribeJob, climbing), "/jobs/..%2Fx%3Fy");
  EXPECT_EQ(BuildURI(kDescribeJob, {}).error().Text(), "DescribeJob: missing path argument");
  const std::string_view two[] = {"a", "b"};
  EXPECT_FALSE(BuildURI(kDescribeJob, two));
}

TEST_F(InvokeTest, ContextHeadersAreAdded) {
  XOptionalValue extra;
  extra.Header.Add("x-vabo-extra", "v1");
  // The header reaches the request through the context alone, as the call's arguments are empty,
  // and the signature must still check with it present.
  auto ctx = cx_common::WithValue(cx_common::Background(), std::string(kXOptionalKey), extra);
  ASSERT_TRUE(invoke(client(), ctx, kGetCors, {}));
  const auto j = Journal();
  ASSERT_EQ(j.size(), 1u);
  EXPECT_EQ(j[0].Header("x-vabo-extra"), "v1");
  EXPECT_EQ(j[0].signature, "ok");
}

TEST_F(InvokeTest, RetriesFollowTheRow) {
  struct Case {
    const char* name;
    const OpDef* op;
    int status;
    bool stream;
    size_t attempts;
  };
  const Case cases[] = {
      {"503 on a retrying row", &kGetCors, 503, false, 3},
      {"403 is not retried", &kGetCors, 403, false, 1},
      {"a stream body is sent once", &kPutStream, 503, true, 1},
      {"a single-try row", &kDescribeJob, 503, false, 1},
      {"404 is not retried", &kGetCors, 404, false, 1},
  };
  const std::string_view key[] = {"k"};
  const std::string_view id[] = {"j1"};
  for (const auto& c : cases) {
    // Both are cleared for each case: ten faults are queued and at most three are used, so the
    // leftovers would answer the next case with the wrong status, and old entries would spoil its
    // count.
    ops_.server->ClearJournal();
    ops_.server->ClearFaults();
    // The empty method matches the GET and the PUT rows alike, and ten repeats outlast the three
    // attempts, so no case can end in success.
    ASSERT_TRUE(ops_.server->AddFault(StatusFault("", 10, c.status)));
    InvokeArgs a;
    if (c.op == &kPutStream) a.path = key;
    if (c.op == &kDescribeJob) a.path = id;
    if (c.stream) a.stream = fennic::StringBody("data");
    auto r = invoke(client(), nullptr, *c.op, a);
    ASSERT_FALSE(r) << c.name;
    const ErrorResponse* e = AsErrorResponse(r.error());
    ASSERT_NE(e, nullptr) << c.name << ": " << r.error().Text();
    EXPECT_EQ(e->StatusCode(), c.status) << c.name;
    ASSERT_NE(e->Response, nullptr) << c.name;
    const auto j = Journal();
    ASSERT_EQ(j.size(), c.attempts) << c.name;
    for (size_t i = 0; i < j.size(); ++i) {
      // The first attempt carries no retry mark and later ones do: three attempts give "", "true",
      // "true".
      EXPECT_EQ(j[i].Header("X-Vabo-Sdk-Retry"), i == 0 ? "" : "true") << c.name << " attempt " << i;
      EXPECT_EQ(j[i].signature, "ok") << c.name;
    }
  }
}

TEST_F(InvokeTest, ErrorTextsCarryNoCredentials) {
  ::testing_vabo::FaultSpec f = StatusFault("GET", 1, 404);
  f.code = "NoSuchKey";
  f.message = "gone";
  // One fault is enough because a 404 is not retried. It is used up by the first call and does not
  // get in the way of the resets added later.
  ASSERT_TRUE(ops_.server->AddFault(f));
  CorsQuery q{"", "", "hunter2", "s1"};
  auto r = invoke(client(), nullptr, kGetD, With({}, &q));
  ASSERT_FALSE(r);
  const ErrorResponse* e = AsErrorResponse(r.error());
  ASSERT_NE(e, nullptr);
  const auto j = Journal();
  ASSERT_EQ(j.size(), 1u);
  EXPECT_EQ(j[0].target, "/d?password=hunter2&sign=s1");  // the wire is unchanged
  const std::string id = e->Response->Header.Get("X-Vabo-Request-Id");
  EXPECT_EQ(r.error().Text(), "GET " + ops_.server->Endpoint() + "/d?password=***&sign=***: 404 NoSuchKey(Message: gone, RequestId: " +
                                  id + ", TraceId: " + id + "-trace)");
  EXPECT_EQ(e->Text(), r.error().Text());

  // Attempts that end without a service answer: the retry error's text, too.
  ::testing_vabo::FaultSpec reset;
  reset.reset = true;
  // A hundred resets outlast the attempts of one call, so it ends with a retry error and not with
  // a service error.
  reset.times = 100;
  ASSERT_TRUE(ops_.server->AddFault(reset));
  auto again = invoke(client(), nullptr, kGetD, With({}, &q));
  ASSERT_FALSE(again);
  ASSERT_NE(AsRetryError(again.error()), nullptr) << again.error().Text();
  EXPECT_EQ(again.error().Text().find("hunter2"), std::string::npos) << again.error().Text();
  // Names match whatever their case, as "Password" shows, and the other parameters keep their
  // place and value. A masked value ends at "&" or at a blank: the u of tokenuid is hidden, while
  // the text after the blank is left alone.
  EXPECT_EQ(MaskURLSecrets("GET http://h/d?a=1&Password=p&x-vabo-security-token=t&tokenuid=u q-signature=z"),
            "GET http://h/d?a=1&Password=***&x-vabo-security-token=***&tokenuid=*** q-signature=z");
}

TEST(FindOpTest, ByFacadeAndName) {
  const OpDef* table[] = {&kGetCors, &kPutCors, &kDescribeJob};
  EXPECT_EQ(FindOp("Bucket.GetCORS", table), &kGetCors);
  // Without a facade the name alone decides, which works as long as a single row of the table has
  // it.
  EXPECT_EQ(FindOp("DescribeJob", table), &kDescribeJob);
  EXPECT_EQ(FindOp("Object.GetCORS", table), nullptr);
  EXPECT_EQ(FindOp("Nothing", table), nullptr);
  // A name two facades share is found only with its facade.
  const OpDef ximoJob{.name = "DescribeJob", .facade = "Ximo", .method = "GET", .path = "/jobs/%s"};
  const OpDef* both[] = {&kDescribeJob, &ximoJob};
  // Two rows fit the bare name, so the lookup gives null and not the first hit; the answer does
  // not depend on the order of the table.
  EXPECT_EQ(FindOp("DescribeJob", both), nullptr);
  EXPECT_EQ(FindOp("Ximo.DescribeJob", both), &ximoJob);
  EXPECT_EQ(FindOp("Batch.DescribeJob", both), &kDescribeJob);
}

}  // namespace
}  // namespace trelkit
