/*
 * Checks the option and access-control helpers on values built in place, with no server or client.
 * The first two tests fill options and compare the headers or options derived from them, looking
 * both for fields that must pass and for fields that must not. The decodeACL test runs a table of
 * grant lists, built with the Grant helper, against the header values expected from each.
 */
#include "trelkit/extended.h"

#include <gtest/gtest.h>

namespace trelkit {
namespace {

// Null options must give a success holding nothing, which is why the result and the optional
// inside it are asserted one after the other.
TEST(DeliverInitOptionsTest, KeepsEveryXFieldUnderItsCanonicalName) {
  auto none = deliverInitOptions(nullptr);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  InitiateMultipartUploadOptions o;
  o.ACLHeaderOptions.emplace();
  o.ACLHeaderOptions->XVaboACL = "private";
  o.ObjectPutHeaderOptions.emplace();
  o.ObjectPutHeaderOptions->ContentType = "text/plain";
  o.ObjectPutHeaderOptions->XVaboStorageClass = "ARCHIVE";
  o.ObjectPutHeaderOptions->XVaboMetaXXX.emplace();
  o.ObjectPutHeaderOptions->XVaboMetaXXX->Add("x-vabo-meta-owner", "me");
  o.ObjectPutHeaderOptions->XOptionHeader.emplace();
  o.ObjectPutHeaderOptions->XOptionHeader->Add("x-custom-trace", "t1");
  // This field comes in through the same free header set as "x-custom-trace", but lacks the "x-"
  // prefix, so it must be dropped like Content-Type.
  o.ObjectPutHeaderOptions->XOptionHeader->Add("Pic-Operations", "{}");
  auto got = deliverInitOptions(&o);
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(got->has_value());
  const fennic::Headers& h = **got;
  EXPECT_EQ(h.Get("X-Vabo-Acl"), "private");
  EXPECT_EQ(h.Get("X-Vabo-Storage-Class"), "ARCHIVE");
  EXPECT_EQ(h.Get("X-Vabo-Meta-Owner"), "me");
  EXPECT_EQ(h.Get("X-Custom-Trace"), "t1");
  EXPECT_FALSE(h.Has("Content-Type"));
  EXPECT_FALSE(h.Has("Pic-Operations"));
  // Looks at the name as stored, since the lookups above do not show in which spelling a field was
  // kept.
  for (const auto& [name, value] : h.Fields()) EXPECT_EQ(name, CanonicalHeaderKey(name));
}

// Sets the fields that should pass and, after them, a directive, a source, a condition and a
// source key that should not. The result is checked twice: field by field, and as the headers it
// encodes to.
TEST(CopyOptionsToMultiTest, CarriesWhatDescribesTheNewObjectOnly) {
  EXPECT_FALSE(CopyOptionsToMulti(nullptr).has_value());
  ObjectCopyOptions c;
  c.ACLHeaderOptions.emplace();
  c.ACLHeaderOptions->XVaboGrantRead = "id=\"1\"";
  auto& h = c.ObjectCopyHeaderOptions.emplace();
  h.CacheControl = "no-cache";
  h.ContentDisposition = "attachment";
  h.ContentEncoding = "gzip";
  h.ContentType = "text/csv";
  h.ContentLanguage = "de";
  h.Expect = "100-continue";
  h.Expires = "tomorrow";
  h.XVaboMetaXXX.emplace();
  h.XVaboMetaXXX->Add("x-vabo-meta-a", "1");
  h.XVaboStorageClass = "STANDARD_IA";
  h.XVaboServerSideEncryption = "AES256";
  h.XVaboSSECustomerAglo = "AES256";
  h.XVaboSSECustomerKey = "key";
  h.XVaboSSECustomerKeyMD5 = "md5";
  h.XOptionHeader.emplace();
  h.XOptionHeader->Add("x-extra", "e");
  h.XVaboMetadataDirective = "Replaced";
  h.XVaboCopySource = "src-1250000000.vabo.example/k";
  h.XVaboCopySourceIfMatch = "\"etag\"";
  h.XVaboCopySourceSSECustomerKey = "source-key";

  auto m = CopyOptionsToMulti(&c);
  ASSERT_TRUE(m.has_value());
  ASSERT_TRUE(m->ACLHeaderOptions.has_value());
  EXPECT_EQ(m->ACLHeaderOptions->XVaboGrantRead, "id=\"1\"");
  ASSERT_TRUE(m->ObjectPutHeaderOptions.has_value());
  const auto& p = *m->ObjectPutHeaderOptions;
  EXPECT_EQ(p.CacheControl, "no-cache");
  EXPECT_EQ(p.ContentDisposition, "attachment");
  EXPECT_EQ(p.ContentEncoding, "gzip");
  EXPECT_EQ(p.ContentType, "text/csv");
  EXPECT_EQ(p.ContentLanguage, "de");
  EXPECT_EQ(p.Expect, "100-continue");
  EXPECT_EQ(p.Expires, "tomorrow");
  ASSERT_TRUE(p.XVaboMetaXXX.has_value());
  EXPECT_EQ(p.XVaboMetaXXX->Get("x-vabo-meta-a"), "1");
  EXPECT_EQ(p.XVaboStorageClass, "STANDARD_IA");
  EXPECT_EQ(p.XVaboServerSideEncryption, "AES256");
  EXPECT_EQ(p.XVaboSSECustomerKey, "key");
  EXPECT_EQ(p.XVaboSSECustomerKeyMD5, "md5");
  ASSERT_TRUE(p.XOptionHeader.has_value());
  EXPECT_EQ(p.XOptionHeader->Get("x-extra"), "e");
  // Nothing of the source reaches the new object's headers.
  PutHeaderEncoder enc(&*m->ACLHeaderOptions, &p);
  fennic::Headers out;
  ASSERT_TRUE(enc.EncodeHeaders(out).has_value());
  for (const auto& [name, value] : out.Fields()) {
    EXPECT_EQ(ToLowerAscii(name).find("copy-source"), std::string::npos) << name;
    EXPECT_EQ(ToLowerAscii(name).find("metadata-directive"), std::string::npos) << name;
    // Compares the value too, so the source's key would be noticed even under a header name that
    // does not mention the source.
    EXPECT_NE(value, "source-key") << name;
  }

  // Neither part is set here. The ACL part stays absent, while the put options exist and are
  // empty, so a caller may dereference them.
  ObjectCopyOptions acl_only;
  auto bare = CopyOptionsToMulti(&acl_only);
  ASSERT_TRUE(bare.has_value());
  EXPECT_FALSE(bare->ACLHeaderOptions.has_value());
  ASSERT_TRUE(bare->ObjectPutHeaderOptions.has_value());
  EXPECT_TRUE(bare->ObjectPutHeaderOptions->ContentType.empty());
}

// Builds a grant for one principal. Giving a URI makes the grantee a "Group", as the all-users
// case needs; otherwise it is a "CanonicalUser" known by its id.
ACLGrant Grant(std::string permission, std::string id, std::string uri = {}) {
  ACLGrant g;
  g.Grantee.emplace();
  g.Grantee->Type = uri.empty() ? "CanonicalUser" : "Group";
  g.Grantee->ID = std::move(id);
  g.Grantee->URI = std::move(uri);
  g.Permission = std::move(permission);
  return g;
}

TEST(DecodeACLTest, CannedAclAndGranteesPerPermission) {
  struct Case {
    const char* name;
    std::vector<ACLGrant> grants;
    // Expected header values; an empty one means that the header must be missing altogether.
    std::string acl, read, write, full;
  };
  // The owner of each document is "owner", so the first case leaves no grantee to list. In the
  // last one u2, u1, u2 must shrink to u2, u1: the order of first appearance, not a sorted one.
  const std::vector<Case> cases = {
      {"owner only", {Grant("FULL_CONTROL", "owner")}, "private", "", "", ""},
      {"anonymous read", {Grant("READ", kAnonymousPrincipal), Grant("READ", "u1")}, "public-read", "id=\"u1\"", "", ""},
      {"all users read and write",
       {Grant("READ", "", kAllUsersGroup), Grant("WRITE", kAnonymousPrincipal)},
       "public-read-write",
       "",
       "",
       ""},
      {"public full control", {Grant("FULL_CONTROL", kAnonymousPrincipal)}, "public-read-write", "", "", ""},
      {"grantees de-duplicated in first-seen order",
       {Grant("WRITE", "u2"), Grant("WRITE", "u1"), Grant("WRITE", "u2"), Grant("FULL_CONTROL", "u3")},
       "private",
       "",
       "id=\"u2\",id=\"u1\"",
       "id=\"u3\""},
  };
  for (const auto& c : cases) {
    ACLXml doc;
    doc.Owner.ID = "owner";
    doc.AccessControlList = c.grants;
    doc.AccessControlList.push_back(ACLGrant{});  // no grantee: ignored
    Response resp;
    decodeACL(resp, doc);
    EXPECT_EQ(resp.Header.Get("X-Vabo-Acl"), c.acl) << c.name;
    EXPECT_EQ(resp.Header.Get("X-Vabo-Grant-Read"), c.read) << c.name;
    EXPECT_EQ(resp.Header.Get("X-Vabo-Grant-Write"), c.write) << c.name;
    EXPECT_EQ(resp.Header.Get("X-Vabo-Grant-Full-Control"), c.full) << c.name;
    // Tells a missing header from one set to an empty string, which the comparison of the value
    // alone cannot do.
    EXPECT_EQ(resp.Header.Has("X-Vabo-Grant-Read"), !c.read.empty()) << c.name;
  }
  // A field the answer carries already is left as it is.
  ACLXml doc;
  doc.Owner.ID = "owner";
  doc.AccessControlList = {Grant("READ", "u1")};
  Response resp;
  resp.Header.Set("x-vabo-grant-read", "from-the-service");
  decodeACL(resp, doc);
  // Values returns all values of the field, so this also fails if decodeACL added a second one
  // beside the service's.
  EXPECT_EQ(resp.Header.Values("x-vabo-grant-read"), std::vector<std::string>{"from-the-service"});
}

}  // namespace
}  // namespace trelkit
