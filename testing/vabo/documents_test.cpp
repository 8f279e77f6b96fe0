// The stand-in's configuration documents, its bucket kinds on HEAD and its service listing.
#include "testing/vabo/documents.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include "testing/vabo/digest.h"
#include "testing/vabo/standin.h"

namespace testing_vabo {
namespace {

// Walks one Documents object through a sequence of requests, so each step depends on what the
// earlier ones stored or removed.
TEST(DocumentsTest, StoresCheckedDocumentsPerScopeAndKey) {
  Documents d;
  const std::string cors = "<CORSConfiguration><CORSRule><AllowedMethod>GET</AllowedMethod></CORSRule></CORSConfiguration>";
  // Content-MD5 is the base64 of the 16 raw digest bytes, not of their hexadecimal form.
  const std::string md5 = Base64(Md5(cors));
  const std::string wrong = Base64(Md5("other"));
  const QueryParams q = ParseQuery("cors");
  struct Case {
    const char* name;
    std::string method, body;
    const std::string* md5;
    int status;
    std::string code;
  };
  // The order matters: "read" needs "stored" before it, and "gone" needs "removed". The "wrong
  // root" row sends no digest, so it is refused for that before its root is looked at; the root
  // check itself is reached after the loop.
  const Case cases[] = {
      {"missing", "GET", "", nullptr, 404, "NoSuchCORSConfiguration"},
      {"no digest", "PUT", cors, nullptr, 400, "MissingContentMD5"},
      {"wrong digest", "PUT", cors, &wrong, 400, "BadDigest"},
      {"wrong root", "PUT", "<Tagging/>", nullptr, 400, "MissingContentMD5"},
      {"stored", "PUT", cors, &md5, 200, ""},
      {"read", "GET", "", nullptr, 200, ""},
      {"removed", "DELETE", "", nullptr, 204, ""},
      {"gone", "GET", "", nullptr, 404, "NoSuchCORSConfiguration"},
  };
  for (const auto& c : cases) {
    auto a = d.Serve(c.method, "b-1", q, c.body, c.md5);
    EXPECT_EQ(a.status, c.status) << c.name;
    // An empty expected code means that the answer carries no error.
    EXPECT_EQ(a.error ? a.error->code : "", c.code) << c.name;
    if (std::string(c.name) == "read") EXPECT_EQ(a.body, cors);
  }
  const std::string tagging = "<Tagging/>";
  const std::string tag_md5 = Base64(Md5(tagging));
  // The digest is right this time, so the refusal comes from the root: "Tagging" belongs to
  // another row of the table, not to "cors".
  auto wrong_root = d.Serve("PUT", "b-1", q, tagging, &tag_md5);
  ASSERT_TRUE(wrong_root.error);
  EXPECT_EQ(wrong_root.error->code, "MalformedXML");

  // Ids and scopes keep documents apart; a listing gives every id's document.
  const std::string inv = "<InventoryConfiguration><Id>a</Id></InventoryConfiguration>";
  // The same document is stored under both ids. The slot takes its id from the query, not from the
  // <Id> element, which is why the listing below holds this text twice.
  const std::string inv_md5 = Base64(Md5(inv));
  // With no inventory stored yet, the listing itself is a 404, not an empty list.
  EXPECT_EQ(d.Serve("GET", "b-1", ParseQuery("inventory"), "", nullptr).status, 404);
  EXPECT_FALSE(d.Serve("PUT", "b-1", ParseQuery("inventory&id=a"), inv, &inv_md5).error);
  EXPECT_FALSE(d.Serve("PUT", "b-1", ParseQuery("inventory&id=b"), inv, &inv_md5).error);
  EXPECT_EQ(d.Serve("GET", "b-2", ParseQuery("inventory&id=a"), "", nullptr).status, 404);
  auto list = d.Serve("GET", "b-1", ParseQuery("inventory"), "", nullptr);
  EXPECT_EQ(list.body, "<ListInventoryConfigurationResult>" + inv + inv +
                           "<IsTruncated>false</IsTruncated></ListInventoryConfigurationResult>");
  // The token names the last id already seen, so "a" is skipped and only the document under "b"
  // remains.
  auto after = d.Serve("GET", "b-1", ParseQuery("inventory&continuation-token=a"), "", nullptr);
  EXPECT_EQ(after.body, "<ListInventoryConfigurationResult>" + inv +
                            "<IsTruncated>false</IsTruncated></ListInventoryConfigurationResult>");

  // A policy is JSON; a referer PUT without a body removes the configuration.
  EXPECT_EQ(d.Serve("PUT", "b-1", ParseQuery("policy"), "{\"statement\":[]}", nullptr).status, 200);
  EXPECT_EQ(d.Serve("GET", "b-1", ParseQuery("policy"), "", nullptr).content_type, "application/json");
  EXPECT_EQ(d.Serve("PUT", "b-1", ParseQuery("policy"), "{bad", nullptr).error->code, "MalformedPolicy");
  const std::string ref = "<RefererConfiguration/>";
  const std::string ref_md5 = Base64(Md5(ref));
  EXPECT_FALSE(d.Serve("PUT", "b-1", ParseQuery("referer"), ref, &ref_md5).error);
  // The removal is decided before the digest check, so it passes without a Content-MD5.
  EXPECT_EQ(d.Serve("PUT", "b-1", ParseQuery("referer"), "", nullptr).status, 200);
  EXPECT_EQ(d.Serve("GET", "b-1", ParseQuery("referer"), "", nullptr).status, 404);

  // "retention" is kept for objects only, and "uploads" has no row at all.
  EXPECT_TRUE(Documents::Addresses(ParseQuery("retention"), true));
  EXPECT_FALSE(Documents::Addresses(ParseQuery("retention"), false));
  EXPECT_FALSE(Documents::Addresses(ParseQuery("uploads"), false));
}

// Runs against a started server over HTTP, since these answers come from the server and not from
// Documents.
TEST(DocumentsTest, BucketKindsOnHeadAndTheServiceListing) {
  Options o;
  o.buckets = {"b-1250000000", "c-1250000000"};
  // The service listing has an endpoint of its own, reached below through a second client; the
  // HEAD goes to the main one.
  o.listeners = {"service"};
  o.bucket_region = "ap-x";
  o.bucket_maz = true;
  auto s = Server::Start(o);
  ASSERT_TRUE(s);
  httplib::Client main((*s)->Host(), (*s)->Port());
  auto head = main.Head("/b-1250000000/");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->get_header_value("X-Vabo-Bucket-Region"), "ap-x");
  EXPECT_EQ(head->get_header_value("X-Vabo-Bucket-Az-Type"), "MAZ");
  // The field must be absent, not merely empty: get_header_value would give an empty string in
  // both cases.
  EXPECT_FALSE(head->has_header("X-Vabo-Bucket-Arch"));

  const std::string service = (*s)->Endpoint("service");
  httplib::Client svc(service);
  auto list = svc.Get("/");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->status, 200);
  for (const char* want : {"<ListAllMyBucketsResult>", "<Name>b-1250000000</Name>", "<Name>c-1250000000</Name>",
                           "<Location>ap-x</Location>"})
    EXPECT_NE(list->body.find(want), std::string::npos) << want << "\n" << list->body;
}

}  // namespace
}  // namespace testing_vabo

namespace testing_vabo::internal_documents_testing {
namespace {

// The internal endpoints keep one inventory on "?inventory", under a listing's root.
TEST(DocumentsInternalFormTest, OneInventoryWithoutAnId) {
  // True selects the internal form, in which "?inventory" without an id is a plain document to
  // store, read and delete.
  Documents d(true);
  const QueryParams q = ParseQuery("inventory");
  const std::string doc = "<ListInventoryConfigurationResult><InventoryConfiguration><Id>a</Id>"
                          "</InventoryConfiguration></ListInventoryConfigurationResult>";
  const std::string md5 = Base64(Md5(doc));
  // The code is the one the public form uses; only the expected root and the missing listing
  // differ.
  EXPECT_EQ(d.Serve("GET", "b-1", q, "", nullptr).error->code, "NoSuchInventoryConfiguration");
  // The public form's single document is not this one's.
  const std::string single = "<InventoryConfiguration><Id>a</Id></InventoryConfiguration>";
  const std::string single_md5 = Base64(Md5(single));
  // The digest matches, so the root alone causes the refusal.
  auto refused = d.Serve("PUT", "b-1", q, single, &single_md5);
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error->code, "MalformedXML");
  EXPECT_EQ(d.Serve("PUT", "b-1", q, doc, &md5).status, 200);
  auto read = d.Serve("GET", "b-1", q, "", nullptr);
  EXPECT_EQ(read.status, 200);
  // The stored text comes back unchanged, without a listing root wrapped around it a second time.
  EXPECT_EQ(read.body, doc);
  EXPECT_EQ(d.Serve("DELETE", "b-1", q, "", nullptr).status, 204);
  EXPECT_EQ(d.Serve("GET", "b-1", q, "", nullptr).status, 404);

  // The public form lists ids there instead.
  Documents pub;
  // The same bytes and digest that the internal form took are refused here, because the public row
  // expects the root "InventoryConfiguration".
  EXPECT_EQ(pub.Serve("PUT", "b-1", q, doc, &md5).error->code, "MalformedXML");
}

}  // namespace
}  // namespace testing_vabo::internal_documents_testing
