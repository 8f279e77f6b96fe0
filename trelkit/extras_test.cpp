// The object extras and the batch jobs against the stand-in: what each sends (judged from the
// stand-in's journal), how canned answers decode, the copy-source rules, copies and appends the
// stand-in performs itself, and the argument checks that send nothing.
#include <gtest/gtest.h>


#include "testing/vabo/digest.h"
#include "trelkit/batch.h"
#include "trelkit/invoke.h"
#include "trelkit/multipart.h"
#include "trelkit/object_ext.h"
#include "trelkit/ops_testing.h"
#include "trelkit/reader.h"

namespace trelkit::object_ext_testing {
namespace {

using testutil::BodyFault;
using testutil::StatusFault;

class ObjectExtTest : public ::testing::Test {
 protected:
  // The fetch URL can be set only after the start, when the server knows the endpoint of its extra
  // listener. A failed assertion here makes the test framework skip the test's body, so the tests
  // may use the server without checking it again.
  void SetUp() override {
    ::testing_vabo::Options o;
    o.listeners = {"fetch"};
    ops_ = testutil::StartOps(std::move(o));
    ASSERT_TRUE(ops_.server);
    ops_.client->BaseURL.FetchURL = *Url::Parse(ops_.server->Endpoint("fetch"));
  }
  ObjectService& obj() { return ops_.client->Object; }
  // Returns a snapshot by value: a journal kept in a variable does not grow with later calls, so
  // the tests take it after the requests they want to judge.
  std::vector<::testing_vabo::JournalEntry> Journal() { return ops_.server->Journal(); }
  // The host part of a copy source that names this stand-in's bucket.
  std::string Host() const { return ops_.server->Host() + ":" + std::to_string(ops_.server->Port()); }

  testutil::Ops ops_;
};

// A header set with a single field, for the options' free headers. Tests send such a field to see
// that the caller's own headers reach the service.
fennic::Headers Extra(const char* name, const char* value) {
  fennic::Headers h;
  h.Add(name, value);
  return h;
}

// Reduces a result to one string, "ok" or the error's text, so that calls with different result
// types fit one table. The decoded value is dropped; rows that need it build their own string.
template <class T>
std::string Failure(const cx_common::Result<T>& r) {
  return r ? "ok" : r.error().Text();
}

TEST_F(ObjectExtTest, EachRowSendsItsRequestAndDecodesItsAnswer) {
  struct Case {
    const char* name;
    std::optional<::testing_vabo::FaultSpec> answer;
    // A plain function pointer, so the lambdas can capture nothing and must build their options
    // themselves.
    std::string (*call)(ObjectService&);  // what the call decoded
    std::string decoded;
    // The target is compared in its escaped form, as the journal records it. An empty listener
    // name stands for the server's main one, which the object operations use; the fetch tasks go
    // to "fetch".
    std::string method, target, listener;
    std::vector<std::pair<std::string, std::string>> headers;  // present, with these values
    std::vector<std::string> absent;
    std::string body;
  };
  ::testing_vabo::FaultSpec symlink = StatusFault("GET", 1, 200);
  symlink.headers = {{"x-vabo-symlink-target", "dir/t x"}};
  // Made a std::string because the GetACL answer is joined from literals with "+", which does not
  // work on two character arrays.
  const std::string allUsers = kAllUsersGroup;
  // A "*" at the end of an answer's path lets it match a target that goes on, such as
  // "/k?restore&versionId=v1" for "/k?restore*".
  const std::vector<Case> cases = {
      {"DeleteMulti",
       BodyFault("POST", "/?delete",
                 "<DeleteResult><Deleted><Key>a</Key></Deleted><Error><Key>b</Key><Code>AccessDenied</Code>"
                 "<Message>no</Message></Error></DeleteResult>"),
       [](ObjectService& o) -> std::string {
         // Only the second object has a version, so the expected body shows VersionId left out for
         // "a" and written for "b".
         ObjectDeleteMultiOptions opt;
         opt.Quiet = true;
         opt.Objects.resize(2);
         opt.Objects[0].Key = "a";
         opt.Objects[1].Key = "b";
         opt.Objects[1].VersionId = "v1";
         auto r = o.DeleteMulti(nullptr, &opt);
         if (!r) return r.error().Text();
         std::string out;
         // A key that the service refuses does not fail the call. The answer is a success whose
         // Errors list has "b", so a caller has to look at both lists.
         for (const auto& d : r->Result.DeletedObjects) out += "deleted " + d.Key + ";";
         for (const auto& e : r->Result.Errors) out += "error " + e.Key + " " + e.Code + ";";
         return out;
       },
       "deleted a;error b AccessDenied;",
       "POST",
       "/?delete",
       "",
       {{"Content-Type", "application/xml"}},
       {},
       "<Delete><Quiet>true</Quiet><Object><Key>a</Key></Object><Object><Key>b</Key><VersionId>v1</VersionId>"
       "</Object></Delete>"},
      {"PostRestore with a version",
       BodyFault("POST", "/k?restore*", ""),
       [](ObjectService& o) -> std::string {
         // The version travels in the query, the days and tier in the XML body, and the extra
         // field as a header: the three places that this one call fills.
         ObjectRestoreOptions opt;
         opt.Days = 3;
         opt.Tier = CASJobParameters{"Bulk"};
         opt.XOptionHeader = Extra("x-vabo-extra", "e1");
         return Failure(o.PostRestore(nullptr, "k", &opt, {"v1"}));
       },
       "ok",
       "POST",
       "/k?restore&versionId=v1",
       "",
       {{"x-vabo-extra", "e1"}, {"Content-Type", "application/xml"}},
       {},
       "<RestoreRequest><Days>3</Days><CASJobParameters><Tier>Bulk</Tier></CASJobParameters></RestoreRequest>"},
      {"PutTagging",
       BodyFault("PUT", "/k?tagging", ""),
       [](ObjectService& o) -> std::string {
         ObjectPutTaggingOptions opt;
         opt.TagSet = {{"a", "1"}, {"b", "2"}};
         return Failure(o.PutTagging(nullptr, "k", &opt));
       },
       "ok",
       "PUT",
       "/k?tagging",
       "",
       {},
       {},
       "<Tagging><TagSet><Tag><Key>a</Key><Value>1</Value></Tag><Tag><Key>b</Key><Value>2</Value></Tag></TagSet>"
       "</Tagging>"},
      {"GetTagging with two versions",
       BodyFault("GET", "/k?tagging*", "<Tagging><TagSet><Tag><Key>a</Key><Value>1</Value></Tag></TagSet></Tagging>"),
       [](ObjectService& o) -> std::string {
         // Each version string becomes a versionId parameter of its own, in the order given. Two
         // are accepted; the argument checks further down show three being refused.
         auto r = o.GetTagging(nullptr, "k", {std::string("v1"), std::string("v2")});
         if (!r) return r.error().Text();
         return r->Result.TagSet.at(0).Key + "=" + r->Result.TagSet.at(0).Value;
       },
       "a=1",
       "GET",
       "/k?tagging&versionId=v1&versionId=v2",
       "",
       {},
       {"x-vabo-extra"},
       ""},
      {"Options sends the preflight fields even empty",
       StatusFault("OPTIONS", 1, 200),
       [](ObjectService& o) -> std::string {
         // Empty options still send Origin and Access-Control-Request-Method with empty values,
         // while an empty Access-Control-Request-Headers is left out. The "/" of the key is
         // escaped, so "a/b" is asked for as "/a%2Fb".
         ObjectOptionsOptions opt;
         return Failure(o.Options(nullptr, "a/b", &opt));
       },
       "ok",
       "OPTIONS",
       "/a%2Fb",
       "",
       {{"Origin", ""}, {"Access-Control-Request-Method", ""}},
       {"Access-Control-Request-Headers"},
       ""},
      {"PutACL with Header and Body sends the document only",
       BodyFault("PUT", "/k?acl", ""),
       [](ObjectService& o) -> std::string {
         // With both parts set the body wins, and the ACL header must not be sent beside it.
         ObjectPutACLOptions opt;
         opt.Header.emplace().XVaboACL = "private";
         opt.Body.emplace().Owner.ID = "o1";
         ACLGrant g;
         g.Grantee.emplace();
         // The attributes are held in a sorted map, so "note" is written before "xmlns:xsi"
         // whatever the order here. In an attribute both kinds of quote are escaped; in the
         // element text of the URI below only "<" and "&" are, and the double quote stays.
         g.Grantee->TypeAttr = {{"xmlns:xsi", "http://www.w3.org/2001/XMLSchema-instance"}, {"note", "a\"<&'b"}};
         g.Grantee->Type = "Group";
         g.Grantee->URI = "a\"<&b";
         g.Permission = "READ";
         opt.Body->AccessControlList = {g};
         return Failure(o.PutACL(nullptr, "k", &opt));
       },
       "ok",
       "PUT",
       "/k?acl",
       "",
       {{"Content-Type", "application/xml"}},
       {"x-vabo-acl"},
       "<AccessControlPolicy><Owner><ID>o1</ID></Owner><AccessControlList><Grant><Grantee "
       "note=\"a&quot;&lt;&amp;&apos;b\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" type=\"Group\"><URI>a\"&lt;&amp;b</URI></Grantee>"
       "<Permission>READ</Permission></Grant></AccessControlList></AccessControlPolicy>"},
      {"PutACL with a Header only and a version",
       BodyFault("PUT", "/k?acl*", ""),
       [](ObjectService& o) -> std::string {
         // Without a document the request has no body: Content-Length is 0 and no Content-Type is
         // sent. The blank in the version id is escaped, giving "v%201".
         ObjectPutACLOptions opt;
         opt.Header.emplace().XVaboACL = "public-read";
         return Failure(o.PutACL(nullptr, "k", &opt, {"v 1"}));
       },
       "ok",
       "PUT",
       "/k?acl&versionId=v%201",
       "",
       {{"x-vabo-acl", "public-read"}, {"Content-Length", "0"}},
       {"Content-Type"},
       ""},
      {"GetACL completes the canned ACL from an AllUsers READ grant",
       BodyFault("GET", "/k?acl",
                 "<AccessControlPolicy><Owner><ID>o1</ID><DisplayName>me</DisplayName></Owner><AccessControlList>"
                 "<Grant><Grantee xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xsi:type=\"Group\"><URI>" +
                     allUsers +
                     "</URI></Grantee><Permission>READ</Permission></Grant></AccessControlList></AccessControlPolicy>"),
       [](ObjectService& o) -> std::string {
         // The canned answer has no x-vabo-acl header, so the "public-read" read here was worked
         // out from the document and added to the answer. Of the grantee's two attributes the type
         // goes to its own field, and only the namespace declaration is left in TypeAttr, hence
         // one.
         auto r = o.GetACL(nullptr, "k");
         if (!r) return r.error().Text();
         const auto& g = r->Result.AccessControlList.at(0).Grantee;
         return r->Response->Header.Get("x-vabo-acl") + " owner=" + r->Result.Owner.ID + " type=" + g->Type +
                " attrs=" + std::to_string(g->TypeAttr.size());
       },
       "public-read owner=o1 type=Group attrs=1",
       "GET",
       "/k?acl",
       "",
       {},
       {},
       ""},
      {"GetFetchTask on the fetch listener",
       [] {
         auto f = BodyFault("GET", "/b/*", R"({"code":0,"request_id":"r1","data":{"percent":50,"status":"running"}})");
         // The fetch service answers in JSON, so the content type has to be set on top of what
         // BodyFault prepares.
         f.content_type = "application/json";
         return f;
       }(),
       [](ObjectService& o) -> std::string {
         // The task id is one path segment: its "/" is escaped, and "t/1" is asked for as
         // "/b/t%2F1".
         auto r = o.GetFetchTask(nullptr, "b", "t/1");
         if (!r) return r.error().Text();
         return r->Result.RequestId + " " + std::to_string(r->Result.Data->Percent) + " " + r->Result.Data->Status;
       },
       "r1 50 running",
       "GET",
       "/b/t%2F1",
       "fetch",
       {},
       {},
       ""},
      {"PutFetchTask",
       [] {
         // This answer spells the member "Data" where the one for GetFetchTask has "data"; both
         // must decode into Result.Data.
         auto f = BodyFault("POST", "/b/", R"({"code":0,"message":"SUCCESS","Data":{"taskId":"t9"}})");
         f.content_type = "application/json";
         return f;
       }(),
       [](ObjectService& o) -> std::string {
         PutFetchTaskOptions opt;
         opt.Url = "http://src.invalid/x";
         opt.Key = "k";
         opt.IgnoreSameKey = true;
         opt.XOptionHeader = Extra("x-vabo-extra", "f1");
         // The caller's Content-Type must lose against "application/json", the type of the body
         // that is really sent, while the other extra field passes.
         opt.XOptionHeader->Add("Content-Type", "text/plain");
         // Kept for comparison after the call, which has to settle the Content-Type without
         // changing the caller's own header set.
         const PutFetchTaskOptions before = opt;
         auto r = o.PutFetchTask(nullptr, "b", &opt);
         if (!r) return r.error().Text();
         const bool unchanged = opt.XOptionHeader == before.XOptionHeader;
         return r->Result.Data->TaskId + (unchanged ? " unchanged" : " changed");
       },
       "t9 unchanged",
       "POST",
       "/b/",
       "fetch",
       {{"Content-Type", "application/json"}, {"x-vabo-extra", "f1"}},
       {},
       R"({"Url":"http://src.invalid/x","Key":"k","IgnoreSameKey":true})"},
      {"PutSymlink",
       BodyFault("PUT", "/l?symlink", ""),
       [](ObjectService& o) -> std::string {
         // The link target is sent escaped as a whole, with "/" and the blank included: "dir/t x"
         // becomes "dir%2Ft%20x". There is no body, so Content-Length is 0.
         ObjectPutSymlinkOptions opt{"dir/t x", Extra("x-vabo-extra", "s1")};
         return Failure(o.PutSymlink(nullptr, "l", &opt));
       },
       "ok",
       "PUT",
       "/l?symlink",
       "",
       {{"x-vabo-symlink-target", "dir%2Ft%20x"}, {"x-vabo-extra", "s1"}, {"Content-Length", "0"}},
       {},
       ""},
      {"GetSymlink gives the header's text",
       symlink,
       [](ObjectService& o) -> std::string {
         // The result is read from the x-vabo-symlink-target header of the answer, not from its
         // body.
         auto r = o.GetSymlink(nullptr, "l");
         return r ? r->Result : r.error().Text();
       },
       "dir/t x",
       "GET",
       "/l?symlink",
       "",
       {},
       {},
       ""},
  };
  // Journal and faults are both cleared for each case: an old entry would be taken for j[0], and a
  // fault left over could answer the wrong call.
  for (const auto& c : cases) {
    ops_.server->ClearJournal();
    ops_.server->ClearFaults();
    if (c.answer) ASSERT_TRUE(ops_.server->AddFault(*c.answer)) << c.name;
    EXPECT_EQ(c.call(obj()), c.decoded) << c.name;
    const auto j = Journal();
    ASSERT_GE(j.size(), 1u) << c.name;
    const auto& e = j[0];
    EXPECT_EQ(e.method, c.method) << c.name;
    EXPECT_EQ(e.target, c.target) << c.name;
    EXPECT_EQ(e.listener, c.listener) << c.name;
    EXPECT_EQ(e.signature, "ok") << c.name;
    for (const auto& [name, value] : c.headers) {
      // Presence is checked on its own because the Options case expects empty values, and an empty
      // value should not be confused with a missing header.
      EXPECT_TRUE(e.HasHeader(name)) << c.name << ": " << name;
      EXPECT_EQ(e.Header(name), value) << c.name << ": " << name;
    }
    for (const auto& name : c.absent) EXPECT_FALSE(e.HasHeader(name)) << c.name << ": " << name;
    EXPECT_EQ(e.body, c.body) << c.name;
    // The digest is checked for cases that have a body and whose first listed header is the XML
    // content type. Put that pair first in a new case that should be covered by it.
    if (!c.body.empty() && c.headers.size() > 0 && c.headers[0].second == "application/xml") {
      EXPECT_EQ(e.content_md5, "ok") << c.name;
    }
  }
  // The second GetTagging call: the options value's headers, no version.
  ops_.server->ClearJournal();
  ops_.server->ClearFaults();
  ASSERT_TRUE(ops_.server->AddFault(BodyFault("GET", "/k?tagging*", "<Tagging/>")));
  // The call's last arguments may mix a version with a pointer to options that carry headers; the
  // version goes to the query and the headers to the request.
  ObjectGetTaggingOptions h{Extra("x-vabo-extra", "t1")};
  ASSERT_TRUE(obj().GetTagging(nullptr, "k", {std::string("v1"), &h}));
  const auto j = Journal();
  ASSERT_EQ(j.size(), 1u);
  EXPECT_EQ(j[0].target, "/k?tagging&versionId=v1");
  EXPECT_EQ(j[0].Header("x-vabo-extra"), "t1");
}

// Collects the refusals that are made before a request leaves the client. The tests for single
// operations start from valid arguments, so a check that moves behind the sending shows up here.
TEST_F(ObjectExtTest, ArgumentChecksSendNothing) {
  ObjectPutSymlinkOptions empty_target;
  ObjectPutACLOptions bad_attr;
  bad_attr.Body.emplace();
  bad_attr.Body->AccessControlList.resize(1);
  // A blank and quotes cannot be part of an XML name. Attribute names are written unescaped, so
  // such a name has to be refused, unlike the odd values in the PutACL case above, which are
  // escaped.
  bad_attr.Body->AccessControlList[0].Grantee.emplace().TypeAttr = {{"a b=\"x\" evil", "v"}};
  // The calls run while this table is being built, so each pair already holds the finished text.
  // Note the two different refusals of a key: "" and "/" count as empty, "a/../.." as illegal.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {Failure(obj().GetTagging(nullptr, "k", {std::string("1"), std::string("2"), std::string("3")})), "wrong params"},
      {Failure(obj().DeleteTagging(nullptr, "k", {std::string("1"), std::string("2"), std::string("3")})),
       "wrong params"},
      {Failure(obj().DeleteTagging(nullptr, "/")), "empty object name"},
      {Failure(obj().DeleteTagging(nullptr, "")), "empty object name"},
      {Failure(obj().DeleteTagging(nullptr, "a/../..")), "The Getobject Key is illegal"},
      {Failure(obj().PutSymlink(nullptr, "l", &empty_target)), "SymlinkTarget is empty"},
      {Failure(obj().PutSymlink(nullptr, "l", nullptr)), "SymlinkTarget is empty"},
      {Failure(obj().PostRestore(nullptr, "k", nullptr, {"v1", "v2"})), "wrong params"},
      {Failure(obj().GetACL(nullptr, "k", {"v1", "v2"})), "wrong params"},
      {Failure(obj().Append(nullptr, "k", 0, nullptr)), "reader is nil"},
      {Failure(obj().Copy(nullptr, "k", "h/a", nullptr, {"v1", "v2"})), "wrong params"},
      {Failure(obj().Copy(nullptr, "k", "h")), "x-vabo-copy-source format error: h"},
      {Failure(obj().Copy(nullptr, "k", "http://h/a")), "sourceURL format is invalid."},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
  // Stays out of the table because only the start of its text is compared: the call has retries,
  // and its final error joins the texts of the attempts.
  auto attr = obj().PutACL(nullptr, "k", &bad_attr);
  ASSERT_FALSE(attr);
  // Refused while the document is written, on every attempt: nothing reaches the service.
  EXPECT_EQ(attr.error().Text().rfind("invalid XML attribute name \"a b=\"x\" evil\"", 0), 0u) << attr.error().Text();
  // The journal was not cleared in this test, so one look at the end covers every call above.
  EXPECT_TRUE(Journal().empty());
}

// Tests the copy-source rule without a server. The source is "host/key" with no scheme, and at
// most one version id. Given as an argument, the id is appended and the "/" in the key is escaped;
// written into the text, it is kept apart from the key, so "h/a b?versionId=abc" becomes
// "h/a%20b?versionId=abc".
TEST(CopySourceTest, Table) {
  struct Case {
    const char* source;
    std::vector<std::string> id;
    const char* want;
  } cases[] = {
      {"http://h/a", {}, "error: sourceURL format is invalid."},
      {"https://h/a", {}, "error: sourceURL format is invalid."},
      {"h", {}, "error: x-vabo-copy-source format error: h"},
      {"h/dir/a.txt", {"v1"}, "h/dir%2Fa.txt?versionId=v1"},
      {"h/dir/a.txt", {}, "h/dir/a.txt"},
      {"h/a b?versionId=abc", {}, "h/a%20b?versionId=abc"},
      {"h/a?versionId=x=y z", {}, "h/a?versionId=x=y%20z"},
      {"h/a", {"v1", "v2"}, "error: wrong params"},
  };
  for (const auto& c : cases) {
    // Errors get the prefix "error: " so that values and refusals can share one column without
    // being mixed up.
    auto v = CopySourceValue(c.source, c.id);
    EXPECT_EQ(v ? *v : "error: " + v.error().Text(), c.want) << c.source;
  }
}

TEST_F(ObjectExtTest, TheStandInCopiesWhatTheSourceNames) {
  ASSERT_TRUE(ops_.server->PutObject(testutil::kBucket, "dir/src a", "source bytes"));
  ObjectCopyOptions opt;
  opt.ObjectCopyHeaderOptions.emplace().XOptionHeader = Extra("x-vabo-extra", "c1");
  opt.ACLHeaderOptions.emplace().XVaboACL = "private";
  // Copy has to add the source to the headers it sends; the comparison after the call shows that
  // it does not do so in the caller's options.
  const ObjectCopyOptions before = opt;
  auto r = obj().Copy(nullptr, "dst/b", Host() + "/dir/src a", &opt);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_FALSE(r->Result.ETag.empty());
  EXPECT_EQ(opt, before);
  auto got = obj().Get(nullptr, "dst/b");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*fennic::ReadAll(*(*got)->Body), "source bytes");

  // A version the stand-in does not have, and a missing source: 404.
  auto version = obj().Copy(nullptr, "dst/c", Host() + "/dir/src a", nullptr, {"v1"});
  ASSERT_FALSE(version);
  // Asserted before the pointer is used: it is null for an error that holds no service answer, a
  // failed connection for example.
  ASSERT_NE(AsErrorResponse(version.error()), nullptr);
  EXPECT_EQ(AsErrorResponse(version.error())->StatusCode(), 404);
  auto missing = obj().Copy(nullptr, "dst/c", Host() + "/nothing");
  ASSERT_FALSE(missing);
  ASSERT_NE(AsErrorResponse(missing.error()), nullptr);
  EXPECT_EQ(AsErrorResponse(missing.error())->StatusCode(), 404);

  const auto j = Journal();
  // Four entries: the copy, the read and the two refused copies. The object stored directly on the
  // server leaves none, and a second attempt at either 404 would raise the count.
  ASSERT_EQ(j.size(), 4u);
  EXPECT_EQ(j[0].method, "PUT");
  EXPECT_EQ(j[0].target, "/dst%2Fb");
  EXPECT_EQ(j[0].Header("x-vabo-copy-source"), Host() + "/dir/src%20a");
  EXPECT_EQ(j[0].Header("x-vabo-extra"), "c1");
  EXPECT_EQ(j[0].Header("x-vabo-acl"), "private");
  // The same source as in j[0], but with a version argument, so the "/" after "dir" is now escaped
  // as well.
  EXPECT_EQ(j[2].Header("x-vabo-copy-source"), Host() + "/dir%2Fsrc%20a?versionId=v1");
  for (const auto& e : j) EXPECT_EQ(e.signature, "ok") << e.target;
}

// A copy can be answered with 200 and still have failed, with the error in the body. The client
// must read the body and report that as a service error rather than as a copy without an ETag.
TEST_F(ObjectExtTest, AnErrorDocumentInACopysOkAnswerIsTheServiceError) {
  // The service refuses a missing source before anything else.
  ASSERT_TRUE(ops_.server->PutObject(testutil::kBucket, "src", "source bytes"));
  ASSERT_TRUE(ops_.server->AddFault(
      BodyFault("PUT", "/dst", "<Error><Code>InternalError</Code><Message>copy failed</Message></Error>")));
  ObjectCopyOptions opt;
  opt.ObjectCopyHeaderOptions.emplace().ContentType = "text/plain";
  const ObjectCopyOptions before = opt;
  auto r = obj().Copy(nullptr, "dst", Host() + "/src", &opt);
  ASSERT_FALSE(r);
  const ErrorResponse* e = AsErrorResponse(r.error());
  ASSERT_NE(e, nullptr) << r.error().Text();
  EXPECT_EQ(e->Code, "InternalError");
  EXPECT_EQ(e->Message, "copy failed");
  // The status stays that of the answer, so callers cannot recognise this failure by its status
  // and need the Code.
  EXPECT_EQ(e->StatusCode(), 200);
  EXPECT_EQ(opt, before);
  EXPECT_EQ(Journal().size(), 1u);  // not tried again
}

// Builds an object from two ranges of a stored source and reads it back, which shows that the
// ranges are inclusive at both ends: 2-5 gives the four bytes "2345" and 10-15 the six bytes
// "abcdef", together "2345abcdef".
TEST_F(ObjectExtTest, PartCopiesTakeTheirRangesAtTheStandIn) {
  ASSERT_TRUE(ops_.server->PutObject(testutil::kBucket, "dir/src a", "0123456789abcdef"));
  auto init = obj().InitiateMultipartUpload(nullptr, "dst/m");
  ASSERT_TRUE(init) << init.error().Text();
  // Every part and the completion have to name this upload id, so it is kept before the first part
  // is sent.
  const std::string id = init->Result.UploadID;

  ObjectCopyPartOptions opt;
  opt.XVaboCopySourceRange = "bytes=2-5";
  opt.XVaboCopySourceIfMatch = "etag-1";
  opt.XOptionHeader = Extra("x-vabo-extra", "p1");
  const ObjectCopyPartOptions before = opt;
  auto one = obj().CopyPart(nullptr, "dst/m", id, 1, &opt, Host() + "/dir/src a");
  ASSERT_TRUE(one) << one.error().Text();
  EXPECT_EQ(opt, before);  // the caller's record is only read
  EXPECT_FALSE(one->Result.ETag.empty());
  EXPECT_FALSE(one->Result.LastModified.empty());
  ObjectCopyPartOptions tail;
  tail.XVaboCopySourceRange = "bytes=10-15";
  auto two = obj().CopyPart(nullptr, "dst/m", id, 2, &tail, Host() + "/dir/src a");
  ASSERT_TRUE(two) << two.error().Text();

  // Outside the source, and a missing source: refused by the service.
  for (const auto& [range, source] : {std::pair<std::string, std::string>{"bytes=10-16", "/dir/src a"},
                                      {"bytes=5-4", "/dir/src a"},
                                      {"bytes=0-1", "/nothing"}}) {
    // The source has 16 bytes, so its last index is 15: "10-16" ends one past it and "5-4" runs
    // backwards. The third range is valid and fails only for its missing source, hence 404 there
    // and 400 for the others.
    ObjectCopyPartOptions bad;
    bad.XVaboCopySourceRange = range;
    auto r = obj().CopyPart(nullptr, "dst/m", id, 3, &bad, Host() + source);
    ASSERT_FALSE(r) << range;
    ASSERT_NE(AsErrorResponse(r.error()), nullptr) << r.error().Text();
    EXPECT_EQ(AsErrorResponse(r.error())->StatusCode(), source == "/nothing" ? 404 : 400) << range;
  }

  CompleteMultipartUploadOptions done;
  done.Parts.resize(2);
  // Each part is listed with the number it was copied under and the ETag that its copy returned.
  // The refused part 3 is not listed.
  done.Parts[0].PartNumber = 1;
  done.Parts[0].ETag = one->Result.ETag;
  done.Parts[1].PartNumber = 2;
  done.Parts[1].ETag = two->Result.ETag;
  auto complete = obj().CompleteMultipartUpload(nullptr, "dst/m", id, &done);
  ASSERT_TRUE(complete) << complete.error().Text();
  auto got = obj().Get(nullptr, "dst/m");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*fennic::ReadAll(*(*got)->Body), "2345abcdef");

  const auto j = Journal();
  ASSERT_GE(j.size(), 3u);
  // Entry 0 is the start of the upload, so the first part copy is entry 1.
  EXPECT_EQ(j[1].method, "PUT");
  EXPECT_EQ(j[1].target, "/dst%2Fm?partNumber=1&uploadId=" + id);
  EXPECT_EQ(j[1].Header("x-vabo-copy-source"), Host() + "/dir/src%20a");
  EXPECT_EQ(j[1].Header("x-vabo-copy-source-range"), "bytes=2-5");
  EXPECT_EQ(j[1].Header("x-vabo-copy-source-If-Match"), "etag-1");
  EXPECT_EQ(j[1].Header("x-vabo-extra"), "p1");
  // A condition that the caller left empty must not be sent, not even as an empty header.
  EXPECT_FALSE(j[1].HasHeader("x-vabo-copy-source-If-None-Match"));
  for (const auto& e : j) EXPECT_EQ(e.signature, "ok") << e.target;
}

// Part copies follow the same source rules as whole copies, but here they are judged by the header
// that was really sent. No options are passed, which also shows that the source alone is enough.
TEST_F(ObjectExtTest, PartCopySourceRulesAndItsRefusals) {
  // The sources exist: the service refuses a missing one before any canned answer.
  ASSERT_TRUE(ops_.server->PutObject(testutil::kBucket, "dir/a.txt", "a"));
  ASSERT_TRUE(ops_.server->PutObject(testutil::kBucket, "dir/a b", "b"));
  // A version id as an argument encodes the key whole; one in the text keeps "/" and "=".
  struct Sent {
    std::string source;
    std::vector<std::string> id;
    std::string value;
  };
  const std::vector<Sent> sent = {
      {"h/dir/a.txt", {"v1"}, "h/dir%2Fa.txt?versionId=v1"},
      {"h/dir/a b?versionId=x=y", {}, "h/dir/a%20b?versionId=x=y"},
      {"h/dir/a b", {}, "h/dir/a%20b"},
  };
  for (const auto& c : sent) {
    // Added anew for each source, so every call gets an answer with a decodable ETag and only the
    // header sent differs.
    ASSERT_TRUE(ops_.server->AddFault(BodyFault("PUT", "", "<CopyPartResult><ETag>e</ETag></CopyPartResult>")));
    auto r = obj().CopyPart(nullptr, "k", "u1", 1, nullptr, c.source, c.id);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->Result.ETag, "e");
    // Guards back(), which must not be called on an empty journal.
    ASSERT_FALSE(Journal().empty());
    EXPECT_EQ(Journal().back().Header("x-vabo-copy-source"), c.value) << c.source;
  }
  // Must be taken before the next table, whose calls run as soon as it is initialised.
  const size_t sentSoFar = Journal().size();
  const std::pair<std::string, std::string> refused[] = {
      {Failure(obj().CopyPart(nullptr, "k", "u1", 1, nullptr, "http://h/a")), "sourceURL format is invalid."},
      {Failure(obj().CopyPart(nullptr, "k", "u1", 1, nullptr, "https://h/a")), "sourceURL format is invalid."},
      {Failure(obj().CopyPart(nullptr, "k", "u1", 1, nullptr, "h")), "x-vabo-copy-source format error: h"},
      {Failure(obj().CopyPart(nullptr, "k", "u1", 1, nullptr, "h/a", {"v1", "v2"})), "wrong params"},
  };
  for (const auto& [got, want] : refused) EXPECT_EQ(got, want);
  EXPECT_EQ(Journal().size(), sentSoFar);  // nothing sent
}

// For a part copy, a 200 counts as success only with a result in its body. An error document gives
// its own code; an empty body is a service error too, with an empty Code. In both cases the status
// is still 200.
TEST_F(ObjectExtTest, APartCopysOkAnswerWithoutAResultIsTheServiceError) {
  ASSERT_TRUE(ops_.server->PutObject(testutil::kBucket, "src", "source bytes"));
  struct Case {
    const char* body;
    const char* code;
  } cases[] = {
      {"<Error><Code>SlowDown</Code><Message>later</Message></Error>", "SlowDown"},
      {"", ""},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(ops_.server->AddFault(BodyFault("PUT", "", c.body)));
    auto r = obj().CopyPart(nullptr, "k", "u1", 1, nullptr, Host() + "/src");
    ASSERT_FALSE(r) << c.body;
    const ErrorResponse* e = AsErrorResponse(r.error());
    ASSERT_NE(e, nullptr) << r.error().Text();
    EXPECT_EQ(e->Code, c.code);
    EXPECT_EQ(e->StatusCode(), 200);
  }
}

// An append returns the position at which the next one has to start, and it must be given the
// object's present length. The test follows that chain, then breaks it with a wrong position, an
// answer without a position, and an answer whose digest does not match.
TEST_F(ObjectExtTest, AppendsAgainstTheStandIn) {
  // Makes a new reader for each call, so no append starts from a reader that an earlier one has
  // already consumed.
  auto append = [&](const char* key, int64_t at, const char* data) {
    return obj().Append(nullptr, key, at, std::make_shared<StringReader>(data));
  };
  auto r = append("a", 0, "hello");
  ASSERT_TRUE(r) << r.error().Text();
  // Five bytes written at 0, so the next append goes to 5; that one writes five more and returns
  // 10.
  EXPECT_EQ(r->Result, 5);
  r = append("a", 5, "world");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Result, 10);
  EXPECT_EQ(ops_.server->ObjectBytes(testutil::kBucket, "a"), "helloworld");
  // The object is 10 bytes long by now, so position 3 has to be refused and the stored bytes stay
  // as they were.
  auto conflict = append("a", 3, "x");
  ASSERT_FALSE(conflict);
  ASSERT_NE(AsErrorResponse(conflict.error()), nullptr);
  EXPECT_EQ(AsErrorResponse(conflict.error())->Code, "PositionNotEqualToLength");
  EXPECT_EQ(AsErrorResponse(conflict.error())->StatusCode(), 409);

  // No position in the answer: 0 and a parse error.
  ::testing_vabo::FaultSpec bare = StatusFault("POST", 1, 200);
  bare.path = "/c?append*";
  // Carries the right digest of "abc", so that the digest check passes and the missing position is
  // the only thing left to fail. Despite its name, the header is compared with an MD5 in
  // hexadecimal.
  bare.headers = {{"x-vabo-content-sha1", ::testing_vabo::Hex(::testing_vabo::Md5("abc"))}};
  ASSERT_TRUE(ops_.server->AddFault(bare));
  auto none = append("c", 0, "abc");
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().Text().find("x-vabo-next-append-position"), std::string::npos) << none.error().Text();
  // Even though the position could not be parsed, the error still holds the answer for the caller
  // to inspect.
  ASSERT_NE(FailedResponse(none.error()), nullptr);

  // A digest that is not the data's: the error carries the answer, whose position the caller
  // continues from.
  ASSERT_TRUE(append("b", 0, "hello"));
  ::testing_vabo::FaultSpec wrong;
  wrong.method = "POST";
  wrong.path = "/b?append*";
  wrong.headers = {{"x-vabo-content-sha1", "0123"}};
  ASSERT_TRUE(ops_.server->AddFault(wrong));
  auto bad = append("b", 5, "world");
  ASSERT_FALSE(bad);
  const std::string want = ::testing_vabo::Hex(::testing_vabo::Md5("world"));
  // rfind with position 0 tests for a prefix. The rest of the text is a dump of the answer's
  // headers, of which the next line looks for one.
  EXPECT_EQ(bad.error().Text().rfind("append verification failed, want:" + want + ", return:0123, header:map[", 0), 0u)
      << bad.error().Text();
  EXPECT_NE(bad.error().Text().find("X-Vabo-Next-Append-Position:[10]"), std::string::npos) << bad.error().Text();
  ResponsePtr answer = FailedResponse(bad.error());
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer->Header.Get("x-vabo-next-append-position"), "10");
  // The failed call had already stored "world", so sending it again at 5 would be a conflict.
  // Going on from the answer's position 10 adds one byte and returns 11.
  r = append("b", std::stoll(answer->Header.Get("x-vabo-next-append-position")), "!");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Result, 11);
  EXPECT_EQ(ops_.server->ObjectBytes(testutil::kBucket, "b"), "helloworld!");

  const auto j = Journal();
  ASSERT_FALSE(j.empty());
  EXPECT_EQ(j[0].target, "/a?append&position=0");
  EXPECT_EQ(j[0].Header("Content-Length"), "5");
  for (const auto& e : j) {
    EXPECT_EQ(e.signature, "ok") << e.target;
    EXPECT_FALSE(e.HasHeader("X-Vabo-Sdk-Retry")) << e.target;  // one attempt each
  }
}

// A 404 is an answer to the question and gives a successful result of false; any other refusal, a
// 403 here, says nothing about the object and must stay an error.
TEST_F(ObjectExtTest, IsExistTellsMissingFromRefused) {
  ASSERT_TRUE(ops_.server->PutObject(testutil::kBucket, "here", "x"));
  auto here = obj().IsExist(nullptr, "here");
  ASSERT_TRUE(here) << here.error().Text();
  EXPECT_TRUE(here->Result);
  auto gone = obj().IsExist(nullptr, "gone");
  ASSERT_TRUE(gone) << gone.error().Text();
  EXPECT_FALSE(gone->Result);
  // The 404 answer is passed on with the result, so a caller can still read its status and
  // headers.
  ASSERT_NE(gone->Response, nullptr);
  EXPECT_EQ(gone->Response->StatusCode, 404);
  // The object "here" does exist, so only the injected 403 can make the next call fail.
  ASSERT_TRUE(ops_.server->AddFault(StatusFault("HEAD", 1, 403)));
  auto refused = obj().IsExist(nullptr, "here");
  ASSERT_FALSE(refused);
  ASSERT_NE(AsErrorResponse(refused.error()), nullptr);
  EXPECT_EQ(AsErrorResponse(refused.error())->StatusCode(), 403);
}

}  // namespace
}  // namespace trelkit::object_ext_testing

// ---- batch jobs ------------------------------------------------------------------------------

namespace trelkit::batch_testing {
namespace {

using testutil::BodyFault;
using testutil::StatusFault;

// The counterpart of the object fixture for the batch service, which has a base URL and a listener
// of its own.
class BatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::testing_vabo::Options o;
    o.listeners = {"batch"};
    ops_ = testutil::StartOps(std::move(o));
    ASSERT_TRUE(ops_.server);
    ops_.client->BaseURL.BatchURL = *Url::Parse(ops_.server->Endpoint("batch"));
    // Retries are switched on deliberately: a single journal entry after a 503 then shows that
    // batch calls do not repeat, rather than that the client was set to one attempt.
    ops_.client->Conf.RetryOpt.Count = 3;
  }
  BatchService& batch() { return ops_.client->Batch; }
  std::vector<::testing_vabo::JournalEntry> Journal() { return ops_.server->Journal(); }

  testutil::Ops ops_;
};

const BatchRequestHeaders kZero;  // account 0, no length, no type
// The account is sent as x-vabo-appid. A case that passes no headers record at all must not send
// that field, whereas kZero sends "0".
const BatchRequestHeaders kAccount{1250000000, "", ""};

// A job with most parts filled in, for comparing the whole XML document. The order of the elements
// does not follow the order of assignment here: TargetResource is set first but written after
// NewObjectMetadata.
BatchCreateJobOptions Job() {
  BatchCreateJobOptions o;
  o.ClientRequestToken = "tok-1";
  // The angle brackets have to arrive as "&lt;all&gt;" in the request body.
  o.Description = "copy <all>";
  // The third value is empty and leaves no element in the document; the same goes for the fourth
  // value of the report.
  o.Manifest.Location = {"\"e1\"", "vrn::vabo:ap-x:uid/1:b/manifest.csv", ""};
  o.Manifest.Spec.Fields = {"Bucket", "Key"};
  o.Manifest.Spec.Format = "VABOBatchOperations_CSV_20190325";
  auto& copy = o.Operation.PutObjectCopy.emplace();
  copy.TargetResource = "vrn::vabo:ap-x:uid/1:dst";
  copy.PrefixReplace = true;
  copy.NewObjectMetadata.emplace().UserMetadata = {{"a", "1"}};
  o.Priority = 10;
  o.Report = {"vrn::vabo:ap-x:uid/1:rep", "true", "Report_CSV_20190325", "", "AllTasks"};
  o.RoleArn = "role";
  return o;
}

// Covers the six batch operations in seven cases, since ListJobs runs with and without options. As
// with the object table, the decoded string is compared first and the journal entry after it.
TEST_F(BatchTest, TheSixRows) {
  struct Case {
    const char* name;
    std::optional<::testing_vabo::FaultSpec> answer;
    std::string (*call)(BatchService&);
    std::string decoded, method, target;
    // Left empty, this skips the check of the account header; a case that wants the header missing
    // lists it in `absent`.
    std::string appid;
    std::vector<std::string> absent;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"CreateJob",
       BodyFault("POST", "/jobs", "<CreateJobResult><JobId>j-9</JobId></CreateJobResult>"),
       [](BatchService& b) -> std::string {
         // Passes kAccount where the other cases use the zero account or none, so this is the case
         // that shows a real number arriving in the header.
         const auto job = Job();
         auto r = b.CreateJob(nullptr, &job, &kAccount);
         return r ? r->Result.JobId : r.error().Text();
       },
       "j-9",
       "POST",
       "/jobs",
       "1250000000",
       {},
       "<CreateJobRequest><ClientRequestToken>tok-1</ClientRequestToken><Description>copy &lt;all&gt;</Description>"
       "<Manifest><Location><ETag>\"e1\"</ETag><ObjectArn>vrn::vabo:ap-x:uid/1:b/manifest.csv</ObjectArn></Location>"
       "<Spec><Fields><member>Bucket</member><member>Key</member></Fields>"
       "<Format>VABOBatchOperations_CSV_20190325</Format></Spec></Manifest>"
       "<Operation><VABOPutObjectCopy><PrefixReplace>true</PrefixReplace><NewObjectMetadata><UserMetadata>"
       "<member><Key>a</Key><Value>1</Value></member></UserMetadata></NewObjectMetadata>"
       "<TargetResource>vrn::vabo:ap-x:uid/1:dst</TargetResource></VABOPutObjectCopy></Operation>"
       "<Priority>10</Priority><Report><Bucket>vrn::vabo:ap-x:uid/1:rep</Bucket><Enabled>true</Enabled>"
       "<Format>Report_CSV_20190325</Format><ReportScope>AllTasks</ReportScope></Report><RoleArn>role</RoleArn>"
       "</CreateJobRequest>"},
      {"DescribeJob",
       BodyFault("GET", "/jobs/j1",
                 "<DescribeJobResult><Job><JobId>j1</JobId><Priority>7</Priority><Status>Active</Status>"
                 "<ProgressSummary><NumberOfTasksFailed>1</NumberOfTasksFailed><NumberOfTasksSucceeded>2"
                 "</NumberOfTasksSucceeded><TotalNumberOfTasks>4</TotalNumberOfTasks></ProgressSummary>"
                 "<FailureReasons><JobFailure><FailureCode>c</FailureCode></JobFailure></FailureReasons>"
                 "<Unknown>x</Unknown></Job></DescribeJobResult>"),
       [](BatchService& b) -> std::string {
         // The answer contains an element that the record does not know; it must be skipped
         // without failing the decoding of the fields around it.
         auto r = b.DescribeJob(nullptr, "j1", &kZero);
         if (!r) return r.error().Text();
         const auto& j = *r->Result.Job;
         return j.JobId + " " + std::to_string(j.Priority) + " " + j.Status + " " +
                std::to_string(j.ProgressSummary.NumberOfTasksFailed) + "/" +
                std::to_string(j.ProgressSummary.NumberOfTasksSucceeded) + "/" +
                std::to_string(j.ProgressSummary.TotalNumberOfTasks) + " " + j.FailureReasons->FailureCode;
       },
       "j1 7 Active 1/2/4 c",
       "GET",
       "/jobs/j1",
       "0",
       {"Content-Length", "Content-Type"},
       ""},
      {"ListJobs without options",
       BodyFault("GET", "/jobs",
                 "<ListJobsResult><Jobs><member><JobId>j1</JobId><Priority>3</Priority></member><member><JobId>j2"
                 "</JobId></member></Jobs><NextToken>n2</NextToken></ListJobsResult>"),
       [](BatchService& b) -> std::string {
         // The second member has no Priority element, so its number stays 0: "j2:0".
         auto r = b.ListJobs(nullptr, nullptr, &kZero);
         if (!r) return r.error().Text();
         std::string out;
         for (const auto& m : r->Result.Jobs->Members) out += m.JobId + ":" + std::to_string(m.Priority) + " ";
         return out + r->Result.NextToken;
       },
       "j1:3 j2:0 n2",
       "GET",
       "/jobs",
       "0",
       {"Content-Length", "Content-Type"},
       ""},
      {"ListJobs with options",
       BodyFault("GET", "/jobs?*", "<ListJobsResult/>"),
       [](BatchService& b) -> std::string {
         // Only the two options that are set appear in the query; the null headers record means
         // that no account is sent.
         BatchListJobsOptions o;
         o.JobStatuses = "Active";
         o.MaxResults = 5;
         return b.ListJobs(nullptr, &o, nullptr) ? "ok" : "failed";
       },
       "ok",
       "GET",
       "/jobs?jobStatuses=Active&maxResults=5",
       "",
       {"x-vabo-appid"},
       ""},
      {"UpdateJobPriority",
       BodyFault("POST", "/jobs/j1/priority*",
                 "<UpdateJobPriorityResult><JobId>j1</JobId><Priority>5</Priority></UpdateJobPriorityResult>"),
       [](BatchService& b) -> std::string {
         // The job id goes into the path and the priority into the query, so this POST has no body
         // and no Content-Type.
         BatchUpdatePriorityOptions o{"j1", 5};
         auto r = b.UpdateJobPriority(nullptr, o, &kZero);
         return r ? r->Result.JobId + " " + std::to_string(r->Result.Priority) : r.error().Text();
       },
       "j1 5",
       "POST",
       "/jobs/j1/priority?priority=5",
       "0",
       {"Content-Type"},
       ""},
      {"UpdateJobStatus without a reason",
       BodyFault("POST", "/jobs/j1/status*",
                 "<UpdateJobStatusResult><JobId>j1</JobId><Status>Ready</Status></UpdateJobStatusResult>"),
       [](BatchService& b) -> std::string {
         // The third value, the reason, is empty and must not show up in the query as a parameter
         // without a value.
         BatchUpdateStatusOptions o{"j1", "Ready", ""};
         auto r = b.UpdateJobStatus(nullptr, o, &kZero);
         return r ? r->Result.Status : r.error().Text();
       },
       "Ready",
       "POST",
       "/jobs/j1/status?requestedJobStatus=Ready",
       "0",
       {},
       ""},
      {"DeleteJob",
       BodyFault("DELETE", "/jobs/j%2F1", ""),
       [](BatchService& b) -> std::string { return b.DeleteJob(nullptr, "j/1", &kZero) ? "ok" : "failed"; },
       "ok",
       "DELETE",
       "/jobs/j%2F1",
       "0",
       {},
       ""},
  };
  for (const auto& c : cases) {
    ops_.server->ClearJournal();
    ops_.server->ClearFaults();
    if (c.answer) ASSERT_TRUE(ops_.server->AddFault(*c.answer)) << c.name;
    EXPECT_EQ(c.call(batch()), c.decoded) << c.name;
    const auto j = Journal();
    // Exactly one entry, stricter than the object table: a repeated batch request would fail here.
    ASSERT_EQ(j.size(), 1u) << c.name;
    const auto& e = j[0];
    EXPECT_EQ(e.listener, "batch") << c.name;
    EXPECT_EQ(e.method, c.method) << c.name;
    EXPECT_EQ(e.target, c.target) << c.name;
    EXPECT_EQ(e.signature, "ok") << c.name;
    if (!c.appid.empty()) EXPECT_EQ(e.Header("x-vabo-appid"), c.appid) << c.name;
    for (const auto& name : c.absent) EXPECT_FALSE(e.HasHeader(name)) << c.name << ": " << name;
    EXPECT_EQ(e.body, c.body) << c.name;
    if (!c.body.empty()) {
      EXPECT_EQ(e.content_md5, "ok") << c.name;
      EXPECT_EQ(e.Header("Content-Type"), "application/xml") << c.name;
    }
    // A POST without a body still has to announce its length as 0 instead of leaving the header
    // out.
    if (c.method == "POST" && c.body.empty()) EXPECT_EQ(e.Header("Content-Length"), "0") << c.name;
  }
}

// An empty id is refused in the client, before a path could be built from it. The second half has
// the server answer with 503 and looks at how often the client asks.
TEST_F(BatchTest, AnEmptyIdAndServerErrors) {
  auto none = batch().DeleteJob(nullptr, "");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "Id is invalid");
  EXPECT_TRUE(Journal().empty());

  ASSERT_TRUE(ops_.server->AddFault(StatusFault("POST", 5, 503)));
  const auto job = Job();
  auto busy = batch().CreateJob(nullptr, &job);
  ASSERT_FALSE(busy);
  // Because the call makes one attempt, its error is returned as it is. With several attempts a
  // RetryError would be in its place and this pointer would be null.
  ASSERT_NE(AsErrorResponse(busy.error()), nullptr) << busy.error().Text();
  EXPECT_EQ(AsErrorResponse(busy.error())->StatusCode(), 503);
  const auto j = Journal();
  ASSERT_EQ(j.size(), 1u);  // one attempt, although the client retries elsewhere
  EXPECT_EQ(j[0].Header("x-vabo-appid"), "");
}

// Checks the table entries behind the calls: each must be found as "Batch." plus its name, go to
// the batch base URL and have retries off. That last flag matters because these calls stay at one
// attempt even when the client is set to retry.
TEST(BatchRowsTest, TheRowsAreFoundByName) {
  for (const char* name :
       {"CreateJob", "DescribeJob", "ListJobs", "UpdateJobPriority", "UpdateJobStatus", "DeleteJob"}) {
    const OpDef* op = FindOp(std::string("Batch.") + name);
    ASSERT_NE(op, nullptr) << name;
    EXPECT_EQ(op->base, BaseKind::Batch) << name;
    EXPECT_FALSE(op->retry) << name;
  }
}

}  // namespace
}  // namespace trelkit::batch_testing
