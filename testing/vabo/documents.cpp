/*
 * Answers GET, PUT, POST and DELETE on configuration documents held in one sorted map. A static
 * table ties each query parameter to its expected root element, its 404 code and, for some, a
 * listing root. Serve finds the row, builds a slot from scope, name and optional id, takes the
 * lock, and then lists, reads, erases or checks and stores. Refusals come back as answers carrying
 * an error, and a refused PUT leaves the map as it was.
 */
#include "testing/vabo/documents.h"

#include <pugixml.hpp>

#include "framework/cx_common/json.h"
#include "testing/vabo/digest.h"

namespace testing_vabo {
namespace {

struct SubResource {
  const char* name;     // the query parameter
  const char* root;     // "" : a JSON document
  const char* missing;  // the code of a 404
  const char* list;     // the root of a listing of the sub-resource's ids, or null
  bool object;          // an object's sub-resource
};

const SubResource kSubResources[] = {
    {"cors", "CORSConfiguration", "NoSuchCORSConfiguration", nullptr, false},
    {"domain", "DomainConfiguration", "NoSuchDomainConfiguration", nullptr, false},
    {"domaincertificate", "DomainCertificate", "NoSuchDomainCertificate", nullptr, false},
    {"encryption", "ServerSideEncryptionConfiguration", "NoSuchEncryptionConfiguration", nullptr, false},
    {"intelligenttiering", "IntelligentTieringConfiguration", "NoSuchIntelligentTieringConfiguration", nullptr, false},
    {"intelligent-tiering", "IntelligentTieringConfiguration", "NoSuchIntelligentTieringConfiguration",
     "ListBucketIntelligentTieringConfigurationsOutput", false},
    {"inventory", "InventoryConfiguration", "NoSuchInventoryConfiguration", "ListInventoryConfigurationResult", false},
    {"lifecycle", "LifecycleConfiguration", "NoSuchLifecycleConfiguration", nullptr, false},
    {"logging", "BucketLoggingStatus", "NoSuchLoggingConfiguration", nullptr, false},
    {"object-lock", "ObjectLockConfiguration", "NoSuchObjectLockConfiguration", nullptr, false},
    {"origin", "OriginConfiguration", "NoSuchOriginConfiguration", nullptr, false},
    {"policy", "", "NoSuchPolicyConfiguration", nullptr, false},
    {"referer", "RefererConfiguration", "NoSuchRefererConfiguration", nullptr, false},
    {"replication", "ReplicationConfiguration", "NoSuchReplicationConfiguration", nullptr, false},
    {"tagging", "Tagging", "NoSuchTagSetConfiguration", nullptr, false},
    {"versioning", "VersioningConfiguration", "NoSuchVersioningConfiguration", nullptr, false},
    {"website", "WebsiteConfiguration", "NoSuchWebsiteConfiguration", nullptr, false},
    {"accelerate", "AccelerateConfiguration", "NoSuchAccelerateConfiguration", nullptr, false},
    {"acl", "AccessControlPolicy", "NoSuchACLConfiguration", nullptr, false},
    {"retention", "Retention", "NoSuchRetentionConfiguration", nullptr, true},
};

// The first matching row in table order wins, so a query naming both "acl" and "cors" is served as
// "cors". Bucket and object rows never mix: "retention" is found only for an object, the other
// rows only for a bucket.
const SubResource* Find(const QueryParams& params, bool object) {
  for (const auto& s : kSubResources)
    if (s.object == object && FindParam(params, s.name) != nullptr) return &s;
  return nullptr;
}

// The status goes both into the answer and into its error, so the two agree.
Documents::Answer Refused(int status, std::string code, std::string message) {
  Documents::Answer a;
  a.status = status;
  a.error = ServiceError{status, std::move(code), std::move(message)};
  return a;
}

// Without its XML declaration, to be nested in a listing.
std::string Bare(const std::string& doc) {
  // `<?xml version="1.0"?><A/>` becomes `<A/>`, since a declaration is not allowed inside another
  // element. A declaration without its end is left in place.
  if (doc.rfind("<?xml", 0) != 0) return doc;
  const size_t end = doc.find("?>");
  return end == std::string::npos ? doc : doc.substr(end + 2);
}

}  // namespace

bool Documents::Addresses(const QueryParams& params, bool object) { return Find(params, object) != nullptr; }

Documents::Answer Documents::Serve(const std::string& method, const std::string& scope, const QueryParams& params,
                                   const std::string& body, const std::string* content_md5) {
  // A newline in the scope marks an object (bucket, newline, key); a bucket's scope has none.
  const SubResource* s = Find(params, scope.find('\n') != std::string::npos);
  if (s == nullptr) return Refused(400, "InvalidArgument", "No sub-resource is named.");
  const std::string* id = FindParam(params, "id");
  static const SubResource kSingleInventory{"inventory", "ListInventoryConfigurationResult",
                                            "NoSuchInventoryConfiguration", nullptr, false};
  // This row has no listing root, so a GET without an id falls through to the plain read below,
  // and a PUT is checked against the listing's root instead of the single configuration's.
  if (internal_ && id == nullptr && std::string_view(s->name) == "inventory") s = &kSingleInventory;
  std::string key = std::string(s->name);
  if (id != nullptr) key += "&id=" + *id;
  // Bucket "b-1" with "inventory&id=a" gives "b-1\ninventory&id=a". Without an id the slot ends at
  // the name.
  const std::string slot = scope + "\n" + key;
  // Held until return, so a listing sees one consistent state of the map.
  std::lock_guard<std::mutex> lock(mu_);

  if (method == "GET" && s->list != nullptr && id == nullptr) {
    // Every configuration of the sub-resource, in id order, after the continuation token if any.
    const std::string prefix = scope + "\n" + s->name + "&id=";
    const std::string* after = FindParam(params, "continuation-token");
    Answer a;
    a.body = std::string("<") + s->list + ">";
    bool any = false;
    // Keys sharing a prefix are neighbours in the sorted map, so the walk starts at the first and
    // stops at the first key without it.
    for (auto it = docs_.lower_bound(prefix); it != docs_.end() && it->first.rfind(prefix, 0) == 0; ++it) {
      // Set before the token is looked at: a token past the last id gives an empty listing, and
      // only a bucket with no such configuration gives 404.
      any = true;
      // The token is exclusive: with ids "a" and "b", token "a" leaves only "b".
      if (after != nullptr && it->first.substr(prefix.size()) <= *after) continue;
      a.body += Bare(it->second);
    }
    // A bucket without any such configuration has none to list.
    if (!any) return Refused(404, s->missing, "The bucket has no such configuration.");
    if (std::string(s->name) == "inventory") a.body += "<IsTruncated>false</IsTruncated>";
    a.body += std::string("</") + s->list + ">";
    return a;
  }
  if (method == "GET") {
    auto it = docs_.find(slot);
    if (it == docs_.end()) return Refused(404, s->missing, "The specified configuration does not exist.");
    Answer a;
    a.body = it->second;
    if (*s->root == '\0') a.content_type = "application/json";
    return a;
  }
  if (method == "DELETE") {
    // Erasing an absent slot does nothing, so a DELETE is answered 204 whether or not a document
    // was there.
    docs_.erase(slot);
    Answer a;
    a.status = 204;
    return a;
  }
  if (method != "PUT" && method != "POST") return Refused(405, "MethodNotAllowed", "The method is not allowed here.");
  // A referer PUT without a document removes the configuration; an ACL PUT without one sets the
  // ACL by its header fields, which replace any document.
  if (body.empty() && method == "PUT" && (std::string(s->name) == "referer" || std::string(s->name) == "acl")) {
    docs_.erase(slot);
    return {};
  }
  if (*s->root == '\0') {
    // The JSON row needs no Content-MD5. An empty body is not JSON and is refused here too.
    if (!nlohmann::json::accept(body)) return Refused(400, "MalformedPolicy", "The policy is not a JSON document.");
  } else {
    std::string raw;
    // The digest is checked before the XML, so a body with both faults is reported for its digest.
    if (content_md5 == nullptr) return Refused(400, "MissingContentMD5", "A configuration needs Content-MD5.");
    if (!DecodeBase64(*content_md5, &raw) || raw != Md5(body))
      return Refused(400, "BadDigest", "The Content-MD5 you specified did not match what we received.");
    pugi::xml_document doc;
    // Only the root's name is compared, not what it contains. A document without a root element
    // has an empty name and fails here as well.
    if (!doc.load_buffer(body.data(), body.size()) || std::string(doc.document_element().name()) != s->root)
      return Refused(400, "MalformedXML", std::string("The document is not a well-formed ") + s->root + ".");
  }
  // The body is kept byte for byte and replaces an earlier one in the same slot.
  if (method == "PUT") docs_[slot] = body;  // a POST (a one-off inventory) keeps nothing
  return {};
}

}  // namespace testing_vabo
