/*
 * Derives header fields and options from other records. One path encodes multipart-initiate
 * options into headers and keeps the "x-" fields; another copies the object-describing fields of a
 * copy into initiate options. The third, decodeACL, sorts the grants of an access-control document
 * into public permissions and grantee lists, then writes those into an answer's headers.
 */
#include "trelkit/extended.h"

#include <algorithm>
#include <map>

#include "trelkit/encoding.h"

namespace trelkit {

// Give `prefix` in lower case: only the field name is lowered before the comparison, so "X-" would
// match nothing.
fennic::Headers DeliveredHeaders(const fennic::Headers& all, std::string_view prefix) {
  fennic::Headers kept;
  for (const auto& [name, value] : all.Fields()) {
    if (ToLowerAscii(name).starts_with(prefix)) kept.Add(CanonicalHeaderKey(name), value);
  }
  return kept;
}

// Null options are a success that holds no headers; an error comes back only when the encoder
// refuses the options.
cx_common::Result<std::optional<fennic::Headers>> deliverInitOptions(const InitiateMultipartUploadOptions* opt) {
  if (opt == nullptr) return std::optional<fennic::Headers>();
  const trelkit::ACLHeaderOptions* acl = opt->ACLHeaderOptions ? &*opt->ACLHeaderOptions : nullptr;
  const trelkit::ObjectPutHeaderOptions* put = opt->ObjectPutHeaderOptions ? &*opt->ObjectPutHeaderOptions : nullptr;
  PutHeaderEncoder enc(acl, put);
  fennic::Headers all;
  if (auto st = enc.EncodeHeaders(all); !st) return cx_common::Fail(st.error());
  // The table of further names to keep is empty; "x-" covers every "x-vabo-" field.
  return std::optional<fennic::Headers>(DeliveredHeaders(all, "x-"));
}

// The fields are copied by hand, so a new one that describes the object needs its own line here.
// The put options are present in the result even when the copy has no header options.
std::optional<InitiateMultipartUploadOptions> CopyOptionsToMulti(const ObjectCopyOptions* opt) {
  if (opt == nullptr) return std::nullopt;
  InitiateMultipartUploadOptions out;
  out.ACLHeaderOptions = opt->ACLHeaderOptions;
  out.ObjectPutHeaderOptions.emplace();
  if (const auto& c = opt->ObjectCopyHeaderOptions) {
    auto& p = *out.ObjectPutHeaderOptions;
    p.CacheControl = c->CacheControl;
    p.ContentDisposition = c->ContentDisposition;
    p.ContentEncoding = c->ContentEncoding;
    p.ContentType = c->ContentType;
    p.ContentLanguage = c->ContentLanguage;
    p.Expect = c->Expect;
    p.Expires = c->Expires;
    p.XVaboMetaXXX = c->XVaboMetaXXX;
    p.XVaboStorageClass = c->XVaboStorageClass;
    p.XVaboServerSideEncryption = c->XVaboServerSideEncryption;
    p.XVaboSSECustomerAglo = c->XVaboSSECustomerAglo;
    p.XVaboSSECustomerKey = c->XVaboSSECustomerKey;
    p.XVaboSSECustomerKeyMD5 = c->XVaboSSECustomerKeyMD5;
    p.XOptionHeader = c->XOptionHeader;
  }
  return out;
}

void decodeACL(Response& resp, const ACLXml& acl) {
  // "ACL" is not a permission of a grant: it lets the canned value go through the same loop as the
  // grantee lists.
  static const std::vector<std::pair<std::string, std::string>> kNames = {
      {"ACL", "x-vabo-acl"},
      {"READ", "x-vabo-grant-read"},
      {"WRITE", "x-vabo-grant-write"},
      {"READ_ACP", "x-vabo-grant-read-acp"},
      {"WRITE_ACP", "x-vabo-grant-write-acp"},
      {"FULL_CONTROL", "x-vabo-grant-full-control"},
  };
  std::map<std::string, std::vector<std::string>> lists;
  std::map<std::string, bool> is_public;
  for (const auto& g : acl.AccessControlList) {
    if (!g.Grantee) continue;
    // A public grant only steers the canned ACL and never enters a grantee list.
    if (g.Grantee->ID == kAnonymousPrincipal || g.Grantee->URI == kAllUsersGroup) {
      is_public[g.Permission] = true;
    } else if (g.Grantee->ID != acl.Owner.ID) {
      lists[g.Permission].push_back("id=\"" + g.Grantee->ID + "\"");
    }
  }
  std::string canned = "private";
  if (is_public["FULL_CONTROL"] || (is_public["READ"] && is_public["WRITE"])) {
    canned = "public-read-write";
  } else if (is_public["READ"]) {
    canned = "public-read";
  }
  lists["ACL"] = {canned};
  for (const auto& [permission, field] : kNames) {
    const auto& list = lists[permission];
    // A header the service sent itself is kept, the canned ACL included.
    if (list.empty() || resp.Header.Has(field)) continue;
    // Distinct entries in the order first seen.
    std::vector<std::string> unique;
    for (const auto& id : list) {
      if (std::find(unique.begin(), unique.end(), id) == unique.end()) unique.push_back(id);
    }
    std::string joined;
    for (const auto& id : unique) joined += (joined.empty() ? "" : ",") + id;
    resp.Header.Set(CanonicalHeaderKey(field), joined);
  }
}

}  // namespace trelkit
