// Helpers of the client's wider operation surface (copies, access-control reads) that the
// services do not call: deriving multipart-initiate options from other options, and turning a
// decoded access-control document into the header fields a read of the object would carry.
//
// Pure functions over values; safe for concurrent use.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "framework/cx_common/error.h"
#include "framework/fennic/transport.h"
#include "trelkit/errors.h"
#include "trelkit/multipart.h"
#include "trelkit/object.h"

namespace trelkit {

// The header fields of an object copy.
struct ObjectCopyHeaderOptions {
  std::string CacheControl;
  std::string ContentDisposition;
  std::string ContentEncoding;
  std::string ContentType;
  std::string ContentLanguage;
  std::string Expect;
  std::string Expires;
  std::string XVaboMetadataDirective;  // "x-vabo-metadata-directive"
  std::optional<fennic::Headers> XVaboMetaXXX;
  std::string XVaboCopySource;                   // "x-vabo-copy-source"
  std::string XVaboCopySourceIfModifiedSince;    // and the other conditions on the source
  std::string XVaboCopySourceIfUnmodifiedSince;
  std::string XVaboCopySourceIfMatch;
  std::string XVaboCopySourceIfNoneMatch;
  std::string XVaboStorageClass;
  std::string XVaboServerSideEncryption;
  std::string XVaboSSECustomerAglo;
  std::string XVaboSSECustomerKey;
  std::string XVaboSSECustomerKeyMD5;
  std::string XVaboCopySourceSSECustomerAglo;
  std::string XVaboCopySourceSSECustomerKey;
  std::string XVaboCopySourceSSECustomerKeyMD5;
  std::optional<fennic::Headers> XOptionHeader;
  bool operator==(const ObjectCopyHeaderOptions&) const = default;
};

struct ObjectCopyOptions {
  std::optional<trelkit::ObjectCopyHeaderOptions> ObjectCopyHeaderOptions;
  std::optional<trelkit::ACLHeaderOptions> ACLHeaderOptions;
  bool operator==(const ObjectCopyOptions&) const = default;
};

// The header fields the initiate options produce whose names begin with "x-" (every
// "x-vabo-" field among them), under their canonical names; none for no options.
cx_common::Result<std::optional<fennic::Headers>> deliverInitOptions(const InitiateMultipartUploadOptions* opt);
// Of `all`, the fields whose lower-case name begins with `prefix`, under canonical names.
fennic::Headers DeliveredHeaders(const fennic::Headers& all, std::string_view prefix);

// Initiate options for a multipart copy: the copy's ACL fields, and of its header fields those
// that describe the new object (not the directive, the source or the source's conditions and
// keys). None for no options.
std::optional<InitiateMultipartUploadOptions> CopyOptionsToMulti(const ObjectCopyOptions* opt);

// An access-control document ("AccessControlPolicy"), as read and as sent.
struct ACLGrantee {
  // Free attributes of the grantee element (a namespace declaration, say); each name must be an
  // XML name.
  std::map<std::string, std::string> TypeAttr;
  std::string Type;  // attribute "type": "CanonicalUser" or "Group"
  std::string UIN;   // "uin"
  std::string URI;
  std::string ID;
  std::string DisplayName;
  std::string SubAccount;  // "Subaccount"
};
struct ACLGrant {
  std::optional<ACLGrantee> Grantee;
  std::string Permission;  // "READ", "WRITE", "READ_ACP", "WRITE_ACP", "FULL_CONTROL"
};
struct ACLXml {
  trelkit::Owner Owner;
  std::vector<ACLGrant> AccessControlList;  // "AccessControlList>Grant"
};

namespace rec {
struct RecordDesc;
}
// The tables of the access-control records, one for the object and the bucket ACL rows
// (object_ext.cpp), and of the owner record they hold.
const rec::RecordDesc& Describe(const Owner*);
const rec::RecordDesc& Describe(const ACLHeaderOptions*);
const rec::RecordDesc& Describe(const ACLGrantee*);
const rec::RecordDesc& Describe(const ACLGrant*);
const rec::RecordDesc& Describe(const ACLXml*);

// The principal id of anonymous users and the group URI of all users.
inline constexpr char kAnonymousPrincipal[] = "vabo::anyone";
inline constexpr char kAllUsersGroup[] = "http://acs.vabo.invalid/groups/global/AllUsers";

// Fills the access-control header fields of `resp` that it does not carry yet from `acl`: the
// canned ACL and, per permission, the grantees other than the owner.
void decodeACL(Response& resp, const ACLXml& acl);

}  // namespace trelkit
