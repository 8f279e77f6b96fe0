/*
 * Maps the settings of a storage bucket, plus object retention, onto HTTP calls. Record tables tie
 * struct members to XML elements, JSON keys, query parameters or headers; constant rows join a
 * method, a path and those tables; the service methods at the end hand a row and pointers to the
 * caller's structs to invoke or invokeFor. The origin document is the exception: some host
 * elements carry a number in their name, so hand-written code writes and reads it, borrowing
 * tables for the plain parts. The pointers travel as const void*, so the match between struct,
 * table and row is kept by hand.
 */
#include "trelkit/bucket_config.h"

#include <algorithm>
#include <charconv>
#include <pugixml.hpp>

#include "trelkit/client.h"

namespace trelkit {

using rec::Kind;
using rec::kAlways;
using rec::kList;
using rec::kMap;
using rec::kOmit;
using rec::kSecret;


// A table line gives the struct, the member, the name on the wire, the place it goes and flags. An
// empty name leaves the member's own, and a name such as "DomainList>DomainName" puts the value in
// nested elements. The macro also yields a k...Fields array, which the origin code picks lines
// from by position. The rows further down refer to the top records, while the plain ones describe
// nested parts.
TK_RECORD(BucketTaggingTag, "", TK_LINE(BucketTaggingTag, Key, "", Element, 0), TK_LINE(BucketTaggingTag, Value, "", Element, 0))

// ---- cross-origin rules, domains, certificates, encryption -----------------------------------

TK_RECORD(BucketCORSRule, "", TK_LINE(BucketCORSRule, ID, "", Element, kOmit),
       TK_LINE(BucketCORSRule, AllowedMethods, "AllowedMethod", Element, kList),
       TK_LINE(BucketCORSRule, AllowedOrigins, "AllowedOrigin", Element, kList),
       TK_LINE(BucketCORSRule, AllowedHeaders, "AllowedHeader", Element, kList | kOmit),
       TK_LINE(BucketCORSRule, MaxAgeSeconds, "", Element, kOmit),
       TK_LINE(BucketCORSRule, ExposeHeaders, "ExposeHeader", Element, kList | kOmit))
TK_TOP_RECORD(BucketPutCORSOptions, "CORSConfiguration", TK_LINE(BucketPutCORSOptions, Rules, "CORSRule", Element, kList | kOmit),
       TK_LINE(BucketPutCORSOptions, ResponseVary, "", Element, kOmit))

TK_RECORD(BucketDomainRule, "", TK_LINE(BucketDomainRule, Status, "", Element, kOmit),
       TK_LINE(BucketDomainRule, Name, "", Element, kOmit), TK_LINE(BucketDomainRule, Type, "", Element, kOmit),
       TK_LINE(BucketDomainRule, ForcedReplacement, "", Element, kOmit))
TK_TOP_RECORD(BucketPutDomainOptions, "DomainConfiguration",
       TK_LINE(BucketPutDomainOptions, Rules, "DomainRule", Element, kList | kOmit))
TK_TOP_RECORD(BucketGetDomainOptions, "", TK_LINE(BucketGetDomainOptions, XOptionHeader, "", FreeHeaders, kOmit))

TK_RECORD(BucketDomainCustomCert, "", TK_LINE(BucketDomainCustomCert, CertId, "", Element, kOmit),
       TK_LINE(BucketDomainCustomCert, Cert, "", Element, kOmit),
       TK_LINE(BucketDomainCustomCert, PrivateKey, "", Element, kOmit | kSecret))
TK_RECORD(BucketDomainCertificateInfo, "", TK_LINE(BucketDomainCertificateInfo, CertType, "", Element, kOmit),
       TK_LINE(BucketDomainCertificateInfo, CustomCert, "", Element, kOmit))
TK_TOP_RECORD(BucketPutDomainCertificateOptions, "DomainCertificate",
       TK_LINE(BucketPutDomainCertificateOptions, CertificateInfo, "", Element, 0),
       TK_LINE(BucketPutDomainCertificateOptions, DomainList, "DomainList>DomainName", Element, kList))
TK_TOP_RECORD(BucketGetDomainCertificateOptions, "",
       TK_LINE(BucketGetDomainCertificateOptions, DomainName, "domainname", Query, kAlways))
TK_RECORD(GetBucketDomainCertificateInfo, "", TK_LINE(GetBucketDomainCertificateInfo, CertId, "", Element, 0),
       TK_LINE(GetBucketDomainCertificateInfo, ValidityBegin, "", Element, 0),
       TK_LINE(GetBucketDomainCertificateInfo, ValidityExpire, "", Element, 0))
TK_TOP_RECORD(BucketGetDomainCertificateResult, "DomainCertificate",
       TK_LINE(BucketGetDomainCertificateResult, Status, "", Element, kOmit),
       TK_LINE(BucketGetDomainCertificateResult, CertificateInfo, "", Element, 0))

TK_RECORD(BucketEncryptionConfiguration, "", TK_LINE(BucketEncryptionConfiguration, SSEAlgorithm, "", Element, 0),
       TK_LINE(BucketEncryptionConfiguration, KMSMasterKeyID, "", Element, kOmit),
       TK_LINE(BucketEncryptionConfiguration, KMSAlgorithm, "", Element, kOmit))
TK_TOP_RECORD(BucketPutEncryptionOptions, "ServerSideEncryptionConfiguration",
       TK_LINE(BucketPutEncryptionOptions, Rule, "Rule>ApplyServerSideEncryptionByDefault", Element, 0))

// ---- intelligent tiering -----------------------------------------------------------------------

TK_RECORD(BucketIntelligentTieringTransition, "", TK_LINE(BucketIntelligentTieringTransition, AccessTier, "", Element, kOmit),
       TK_LINE(BucketIntelligentTieringTransition, Days, "", Element, kOmit),
       TK_LINE(BucketIntelligentTieringTransition, RequestFrequent, "", Element, kOmit))
TK_RECORD(BucketIntelligentTieringFilterAnd, "", TK_LINE(BucketIntelligentTieringFilterAnd, Prefix, "", Element, kOmit),
       TK_LINE(BucketIntelligentTieringFilterAnd, Tag, "", Element, kList | kOmit))
TK_RECORD(BucketIntelligentTieringFilter, "", TK_LINE(BucketIntelligentTieringFilter, And, "", Element, kOmit),
       TK_LINE(BucketIntelligentTieringFilter, Prefix, "", Element, kOmit),
       TK_LINE(BucketIntelligentTieringFilter, Tag, "", Element, kList | kOmit))
TK_TOP_RECORD(BucketPutIntelligentTieringOptions, "IntelligentTieringConfiguration",
       TK_LINE(BucketPutIntelligentTieringOptions, Status, "", Element, kOmit),
       TK_LINE(BucketPutIntelligentTieringOptions, Transition, "", Element, kOmit),
       TK_LINE(BucketPutIntelligentTieringOptions, Id, "", Element, kOmit),
       TK_LINE(BucketPutIntelligentTieringOptions, Tiering, "", Element, kList | kOmit),
       TK_LINE(BucketPutIntelligentTieringOptions, Filter, "", Element, kOmit),
       TK_LINE(BucketPutIntelligentTieringOptions, XOptionHeader, "", FreeHeaders, kOmit))
TK_TOP_RECORD(BucketGetIntelligentTieringOptions, "",
       TK_LINE(BucketGetIntelligentTieringOptions, XOptionHeader, "", FreeHeaders, kOmit))
TK_RECORD(IntelligentTieringConfiguration, "", TK_LINE(IntelligentTieringConfiguration, Id, "", Element, 0),
       TK_LINE(IntelligentTieringConfiguration, Status, "", Element, 0),
       TK_LINE(IntelligentTieringConfiguration, Tiering, "", Element, kList),
       TK_LINE(IntelligentTieringConfiguration, Filter, "", Element, kOmit))
TK_TOP_RECORD(ListIntelligentTieringConfigurations, "ListBucketIntelligentTieringConfigurationsOutput",
       TK_LINE(ListIntelligentTieringConfigurations, Configurations, "IntelligentTieringConfiguration", Element,
            kList | kOmit))

// ---- inventory -----------------------------------------------------------------------------------

TK_RECORD(BucketInventoryFilterPeriod, "", TK_LINE(BucketInventoryFilterPeriod, StartTime, "", Element, kOmit),
       TK_LINE(BucketInventoryFilterPeriod, EndTime, "", Element, kOmit))
TK_RECORD(BucketInventoryFilter, "", TK_LINE(BucketInventoryFilter, Prefix, "And>Prefix", Element, kOmit),
       TK_LINE(BucketInventoryFilter, Tags, "And>Tag", Element, kList | kOmit),
       TK_LINE(BucketInventoryFilter, StorageClass, "And>StorageClass", Element, kOmit),
       TK_LINE(BucketInventoryFilter, Period, "", Element, kOmit))
TK_RECORD(BucketInventoryOptionalFields, "",
       TK_LINE(BucketInventoryOptionalFields, BucketInventoryFields, "Field", Element, kList | kOmit))
TK_RECORD(BucketInventorySchedule, "", TK_LINE(BucketInventorySchedule, Frequency, "", Element, kOmit),
       TK_LINE(BucketInventorySchedule, MonthlyDate, "", Element, kOmit))
TK_RECORD(BucketInventoryEncryption, "", TK_LINE(BucketInventoryEncryption, SSEVABO, "SSE-VABO", Element, kAlways))
TK_RECORD(BucketInventoryDestination, "", TK_LINE(BucketInventoryDestination, Bucket, "", Element, 0),
       TK_LINE(BucketInventoryDestination, AccountId, "", Element, kOmit),
       TK_LINE(BucketInventoryDestination, Prefix, "", Element, kOmit),
       TK_LINE(BucketInventoryDestination, Format, "", Element, 0),
       TK_LINE(BucketInventoryDestination, Encryption, "", Element, kOmit))
TK_TOP_RECORD(BucketPutInventoryOptions, "InventoryConfiguration", TK_LINE(BucketPutInventoryOptions, ID, "Id", Element, 0),
       TK_LINE(BucketPutInventoryOptions, IsEnabled, "", Element, 0),
       TK_LINE(BucketPutInventoryOptions, IncludedObjectVersions, "", Element, 0),
       TK_LINE(BucketPutInventoryOptions, Filter, "", Element, kOmit),
       TK_LINE(BucketPutInventoryOptions, OptionalFields, "", Element, kOmit),
       TK_LINE(BucketPutInventoryOptions, Schedule, "", Element, 0),
       TK_LINE(BucketPutInventoryOptions, Destination, "Destination>VABOBucketDestination", Element, 0))
TK_TOP_RECORD(BucketPostInventoryOptions, "InventoryConfiguration", TK_LINE(BucketPostInventoryOptions, ID, "Id", Element, 0),
       TK_LINE(BucketPostInventoryOptions, IncludedObjectVersions, "", Element, 0),
       TK_LINE(BucketPostInventoryOptions, Filter, "", Element, kOmit),
       TK_LINE(BucketPostInventoryOptions, OptionalFields, "", Element, kOmit),
       TK_LINE(BucketPostInventoryOptions, Destination, "Destination>VABOBucketDestination", Element, 0))
TK_TOP_RECORD(ListBucketInventoryConfigResult, "ListInventoryConfigurationResult",
       TK_LINE(ListBucketInventoryConfigResult, InventoryConfigurations, "InventoryConfiguration", Element, kList | kOmit),
       TK_LINE(ListBucketInventoryConfigResult, IsTruncated, "", Element, kOmit),
       TK_LINE(ListBucketInventoryConfigResult, ContinuationToken, "", Element, kOmit),
       TK_LINE(ListBucketInventoryConfigResult, NextContinuationToken, "", Element, kOmit))

// ---- lifecycle, logging, object lock, retention ----------------------------------------------

TK_RECORD(BucketAccessFrequency, "", TK_LINE(BucketAccessFrequency, AccessCountLessThan, "", Element, kOmit),
       TK_LINE(BucketAccessFrequency, RecentDays, "", Element, kOmit))
TK_RECORD(BucketLifecycleAndOperator, "", TK_LINE(BucketLifecycleAndOperator, Prefix, "", Element, kOmit),
       TK_LINE(BucketLifecycleAndOperator, Tag, "", Element, kList | kOmit),
       TK_LINE(BucketLifecycleAndOperator, PrefixNotEquals, "", Element, kOmit),
       TK_LINE(BucketLifecycleAndOperator, ObjectSizeGreaterThan, "", Element, kOmit),
       TK_LINE(BucketLifecycleAndOperator, ObjectSizeLessThan, "", Element, kOmit))
TK_RECORD(BucketLifecycleFilter, "", TK_LINE(BucketLifecycleFilter, Prefix, "", Element, kOmit),
       TK_LINE(BucketLifecycleFilter, Tag, "", Element, kOmit), TK_LINE(BucketLifecycleFilter, And, "", Element, kOmit))
TK_RECORD(BucketLifecycleTransition, "", TK_LINE(BucketLifecycleTransition, Date, "", Element, kOmit),
       TK_LINE(BucketLifecycleTransition, Days, "", Element, kOmit),
       TK_LINE(BucketLifecycleTransition, StorageClass, "", Element, kOmit),
       TK_LINE(BucketLifecycleTransition, AccessFrequency, "", Element, kOmit))
TK_RECORD(BucketLifecycleExpiration, "", TK_LINE(BucketLifecycleExpiration, Date, "", Element, kOmit),
       TK_LINE(BucketLifecycleExpiration, Days, "", Element, kOmit),
       TK_LINE(BucketLifecycleExpiration, ExpiredObjectDeleteMarker, "", Element, kOmit))
TK_RECORD(BucketLifecycleAbortIncompleteMultipartUpload, "",
       TK_LINE(BucketLifecycleAbortIncompleteMultipartUpload, DaysAfterInitiation, "", Element, kOmit))
TK_RECORD(BucketLifecycleNoncurrentVersion, "", TK_LINE(BucketLifecycleNoncurrentVersion, NoncurrentDays, "", Element, kOmit),
       TK_LINE(BucketLifecycleNoncurrentVersion, StorageClass, "", Element, kOmit),
       TK_LINE(BucketLifecycleNoncurrentVersion, AccessFrequency, "", Element, kOmit))
TK_RECORD(BucketLifecycleRule, "", TK_LINE(BucketLifecycleRule, ID, "", Element, kOmit),
       TK_LINE(BucketLifecycleRule, Status, "", Element, kOmit), TK_LINE(BucketLifecycleRule, Filter, "", Element, kOmit),
       TK_LINE(BucketLifecycleRule, Transition, "", Element, kList | kOmit),
       TK_LINE(BucketLifecycleRule, Expiration, "", Element, kOmit),
       TK_LINE(BucketLifecycleRule, AbortIncompleteMultipartUpload, "", Element, kOmit),
       TK_LINE(BucketLifecycleRule, NoncurrentVersionTransition, "", Element, kList | kOmit),
       TK_LINE(BucketLifecycleRule, NoncurrentVersionExpiration, "", Element, kOmit))
TK_TOP_RECORD(BucketPutLifecycleOptions, "LifecycleConfiguration",
       TK_LINE(BucketPutLifecycleOptions, Rules, "Rule", Element, kList | kOmit),
       TK_LINE(BucketPutLifecycleOptions, XOptionHeader, "", FreeHeaders, kOmit))
TK_TOP_RECORD(BucketGetLifecycleOptions, "", TK_LINE(BucketGetLifecycleOptions, XOptionHeader, "", FreeHeaders, kOmit))

TK_RECORD(BucketLoggingEnabled, "", TK_LINE(BucketLoggingEnabled, TargetBucket, "", Element, 0),
       TK_LINE(BucketLoggingEnabled, TargetPrefix, "", Element, 0))
TK_TOP_RECORD(BucketPutLoggingOptions, "BucketLoggingStatus", TK_LINE(BucketPutLoggingOptions, LoggingEnabled, "", Element, kOmit))

TK_RECORD(ObjectLockRule, "", TK_LINE(ObjectLockRule, Days, "DefaultRetention>Days", Element, kOmit))
TK_TOP_RECORD(BucketPutObjectLockOptions, "ObjectLockConfiguration",
       TK_LINE(BucketPutObjectLockOptions, ObjectLockEnabled, "", Element, kOmit),
       TK_LINE(BucketPutObjectLockOptions, Rule, "", Element, kOmit))

TK_TOP_RECORD(ObjectPutRetentionOptions, "Retention", TK_LINE(ObjectPutRetentionOptions, RetainUntilDate, "", Element, kOmit),
       TK_LINE(ObjectPutRetentionOptions, Mode, "", Element, kOmit))
TK_TOP_RECORD(ObjectGetRetentionOptions, "", TK_LINE(ObjectGetRetentionOptions, XOptionHeader, "", FreeHeaders, kOmit))

// ---- origin rules ----------------------------------------------------------------------------------

TK_RECORD(BucketOriginCondition, "", TK_LINE(BucketOriginCondition, HTTPStatusCode, "", Element, kOmit),
       TK_LINE(BucketOriginCondition, Prefix, "", Element, kOmit), TK_LINE(BucketOriginCondition, Suffix, "", Element, kOmit))
TK_RECORD(OriginHttpHeader, "", TK_LINE(OriginHttpHeader, Key, "", Element, kOmit),
       TK_LINE(OriginHttpHeader, Value, "", Element, kOmit))
TK_RECORD(BucketOriginHttpHeader, "", TK_LINE(BucketOriginHttpHeader, FollowAllHeaders, "", Element, kOmit),
       TK_LINE(BucketOriginHttpHeader, NewHttpHeaders, "NewHttpHeaders>Header", Element, kList | kOmit),
       TK_LINE(BucketOriginHttpHeader, FollowHttpHeaders, "FollowHttpHeaders>Header", Element, kList | kOmit),
       TK_LINE(BucketOriginHttpHeader, ForbidFollowHeaders, "ForbidFollowHttpHeaders>Header", Element, kList | kOmit))
TK_RECORD(FollowRedirectionConfiguration, "",
       TK_LINE(FollowRedirectionConfiguration, FollowOriginHeaders, "", Element, kOmit),
       TK_LINE(FollowRedirectionConfiguration, FollowUrlAutoDecode, "", Element, kOmit))
TK_RECORD(BucketOriginParameter, "", TK_LINE(BucketOriginParameter, Protocol, "", Element, kOmit),
       TK_LINE(BucketOriginParameter, TransparentErrorCode, "", Element, kOmit),
       TK_LINE(BucketOriginParameter, FollowQueryString, "", Element, kOmit),
       TK_LINE(BucketOriginParameter, HttpHeader, "", Element, kOmit),
       TK_LINE(BucketOriginParameter, FollowRedirection, "", Element, kOmit),
       TK_LINE(BucketOriginParameter, FollowRedirectionConfiguration, "", Element, kOmit),
       TK_LINE(BucketOriginParameter, HttpRedirectCode, "", Element, kOmit),
       TK_LINE(BucketOriginParameter, CopyOriginData, "", Element, kOmit))
TK_RECORD(BucketOriginCredentialProvider, "",
       TK_LINE(BucketOriginCredentialProvider, AuthorizationAlgorithm, "", Element, kOmit),
       TK_LINE(BucketOriginCredentialProvider, Region, "", Element, kOmit),
       TK_LINE(BucketOriginCredentialProvider, SecretId, "", Element, kOmit | kSecret),
       TK_LINE(BucketOriginCredentialProvider, SecretKey, "", Element, kOmit | kSecret),
       TK_LINE(BucketOriginCredentialProvider, EncryptedSecretKey, "", Element, kOmit | kSecret),
       TK_LINE(BucketOriginCredentialProvider, Role, "", Element, kOmit))
// Index numbers the element's name and is no child of it.
TK_RECORD(BucketOriginPrivateHost, "", TK_LINE(BucketOriginPrivateHost, Host, "", Element, kOmit),
       TK_LINE(BucketOriginPrivateHost, CredentialProvider, "", Element, kOmit))
TK_RECORD(BucketOriginStandbyHost, "", TK_LINE(BucketOriginStandbyHost, HostName, "", Text, 0))
// The plain children of a host info; the numbered standby elements are the origin code's.
TK_RECORD(BucketOriginHostInfo, "", TK_LINE(BucketOriginHostInfo, HostName, "", Element, kOmit),
       TK_LINE(BucketOriginHostInfo, Weight, "", Element, kOmit),
       TK_LINE(BucketOriginHostInfo, PrivateHost, "", Element, kOmit))
TK_RECORD(OriginPrefixConfiguration, "", TK_LINE(OriginPrefixConfiguration, Prefix, "", Element, kOmit),
       TK_LINE(OriginPrefixConfiguration, ReplacedWithPrefix, "", Element, kOmit))
TK_RECORD(OriginSuffixConfiguration, "", TK_LINE(OriginSuffixConfiguration, Suffix, "", Element, kOmit),
       TK_LINE(OriginSuffixConfiguration, ReplacedWithSuffix, "", Element, kOmit))
TK_RECORD(OriginFixedFileConfiguration, "", TK_LINE(OriginFixedFileConfiguration, FixedFilePath, "", Element, kOmit))
TK_RECORD(BucketOriginFileInfo, "", TK_LINE(BucketOriginFileInfo, PrefixDirective, "", Element, kOmit),
       TK_LINE(BucketOriginFileInfo, Prefix, "", Element, kOmit), TK_LINE(BucketOriginFileInfo, Suffix, "", Element, kOmit),
       TK_LINE(BucketOriginFileInfo, PrefixConfiguration, "", Element, kOmit),
       TK_LINE(BucketOriginFileInfo, SuffixConfiguration, "", Element, kOmit),
       TK_LINE(BucketOriginFileInfo, FixedFileConfiguration, "", Element, kOmit))
TK_RECORD(BucketOriginInfo, "", TK_LINE(BucketOriginInfo, FileInfo, "", Element, kOmit))
TK_RECORD(HTTPStandbyCode, "", TK_LINE(HTTPStandbyCode, StatusCode, "", Element, kList | kOmit))
// OriginInfo (the fifth) is written and read by the origin code, between the members before it
// and the one after it.
TK_RECORD(BucketOriginRule, "OriginRule", TK_LINE(BucketOriginRule, RulePriority, "", Element, kOmit),
       TK_LINE(BucketOriginRule, OriginType, "", Element, kOmit),
       TK_LINE(BucketOriginRule, OriginCondition, "", Element, kOmit),
       TK_LINE(BucketOriginRule, OriginParameter, "", Element, kOmit),
       TK_LINE(BucketOriginRule, OriginInfo, "", Element, kOmit),
       TK_LINE(BucketOriginRule, HttpStandbyCode, "HTTPStandbyCode", Element, kOmit))

namespace {

// Name of a throwaway root element. It is cut off again after writing, so its text does not reach
// the wire, but its length drives the cut in BcChildren through sizeof.
constexpr char kBcInner[] = "Inner";

// The children a table writes for `r`, without an enclosing element.
cx_common::Result<std::string> BcChildren(std::span<const rec::Field> fields, const void* r) {
  // WriteXml produces a whole document with one root, so the fields are wrapped in a temporary
  // description whose root is Inner, and that root is then sliced away. This lets the origin code
  // join several partial tables inside an element it opens itself.
  const rec::RecordDesc d{kBcInner, kBcInner, fields};
  auto x = rec::WriteXml(d, r);
  if (!x) return x;
  // sizeof counts the ending NUL, so for the five letters of Inner it is 6. Adding 1 gives 7, the
  // length of the opening tag with its two brackets; adding 2 gives 8, the length of the closing
  // tag with its slash.
  const size_t open = sizeof(kBcInner) + 1, close = sizeof(kBcInner) + 2;
  // Keeps what lies between the two tags. With a child Days of 3 the text is 29 characters: 7 for
  // the opening tag, 14 for the child and 8 for the closing one, so 14 are kept from offset 7. The
  // cut needs WriteXml to put nothing before or after the root and to write both tags even when
  // there are no children, because the unsigned subtraction would wrap on a shorter text.
  return x->substr(open, x->size() - open - close);
}

// One element `name` whose children the table writes.
cx_common::Result<std::string> BcElement(const std::string& name, std::span<const rec::Field> fields, const void* r) {
  // The children come back already rendered by WriteXml, so they are joined as they are. The name
  // is placed in the tags without escaping and must therefore be a valid element name; the callers
  // here build it from a fixed prefix and a number.
  auto inner = BcChildren(fields, r);
  if (!inner) return inner;
  return "<" + name + ">" + *inner + "</" + name + ">";
}

// Reads the element `n` through a table, as a document whose root is the element.
cx_common::Status BcReadNode(std::span<const rec::Field> fields, void* r, const pugi::xml_node& n) {
  // Collects the printed node in a string. pugixml may deliver the output in several pieces, so
  // write appends and does not replace what came before.
  struct Text : pugi::xml_writer {
    std::string s;
    void write(const void* data, size_t size) override { s.append(static_cast<const char*>(data), size); }
  } text;
  // Raw format adds no indentation or line breaks, so the text parsed below holds no white space
  // that the received element did not have.
  n.print(text, "", pugi::format_raw);
  // With anyRoot set the root's name is not compared, which is what lets one function read
  // OriginRule, HostInfo and the numbered private hosts alike. Callers pass elements that also
  // hold children their table has no line for, such as OriginInfo inside a rule, so the reader has
  // to pass over those.
  const rec::RecordDesc d{kBcInner, "", fields, {}, nullptr, /*anyRoot=*/true};
  return rec::ReadXml(d, r, text.s);
}

// Writes one HostInfo in three parts: the plain members through their table, then the standby
// names, then the private standby hosts. The last two take their element names from a number, so
// each goes through BcElement with a name made on the spot. An error anywhere drops the text built
// so far and goes back to the caller, which in turn gives up the whole document.
cx_common::Result<std::string> WriteOriginHost(const BucketOriginHostInfo& h) {
  auto plain = BcChildren(kBucketOriginHostInfoFields, &h);
  if (!plain) return plain;
  std::string out = "<HostInfo>" + *plain;
  // The numbered standby hosts: the entries' own numbers, else numbers in list order.
  const rec::Field& text = kBucketOriginStandbyHostFields[0];
  // The number is a separate argument because names from the plain list have no number of their
  // own and get one from their position. The text is added to out only after the element was
  // written without error.
  auto standby = [&](int64_t index, const BucketOriginStandbyHost& s) -> cx_common::Status {
    auto x = BcElement("StandbyHostName_" + std::to_string(index), {&text, 1}, &s);
    if (!x) return cx_common::Fail(std::move(x.error()));
    out += *x;
    return cx_common::Ok();
  };
  // The numbered list wins over the plain one. ReadOriginHost fills both with the same hosts, so a
  // record that was read can be written back without its hosts appearing twice, and with the
  // numbers it came with.
  if (!h.StandbyHostName.empty()) {
    for (const auto& s : h.StandbyHostName) {
      // An Index of 0 counts as unset. Without this check such an entry would go out as
      // StandbyHostName_0. Entries are written in list order with their own numbers and are not
      // sorted here.
      if (s.Index == 0) return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument, "The parameter Index must be set in StandbyHostName");
      if (auto st = standby(s.Index, s); !st) return cx_common::Fail(st.error());
    }
  } else if (!h.StandbyHostName_N.empty()) {
    // The plain list is numbered by position while private hosts bring their own numbers, so the
    // two could claim the same one: the first plain name gets 1 and a private host may hold 1 too.
    // The combination is refused, and a caller who needs both kinds fills StandbyHostName, where
    // the numbers are given outright.
    if (!h.PrivateStandbyHost_N.empty()) {
      return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument,
                             "StandbyHostName_N and PrivateStandbyHost_N can not be both set, use StandbyHostName and "
                             "PrivateStandbyHost_N instand");
    }
    // Positions start at 0 and element numbers at 1, so two names become StandbyHostName_1 and
    // StandbyHostName_2. The 0 placed in the temporary entry is not written, since the table has a
    // line for HostName alone.
    for (size_t i = 0; i < h.StandbyHostName_N.size(); ++i) {
      if (auto st = standby(static_cast<int64_t>(i) + 1, BucketOriginStandbyHost{0, h.StandbyHostName_N[i]}); !st)
        return cx_common::Fail(st.error());
    }
  }
  // Runs whichever way the standby names were given, and also when there are none. Here the
  // entry's number goes into the element name only, while Host and CredentialProvider become
  // children through the table.
  for (const auto& p : h.PrivateStandbyHost_N) {
    // As with the standby names, 0 means that the caller set no number, and the whole document is
    // refused instead of numbering the host from its position.
    if (p.Index == 0) return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument, "The parameter Index must be set in PrivateStandbyHost_N");
    auto x = BcElement("PrivateStandbyHost_" + std::to_string(p.Index), kBucketOriginPrivateHostFields, &p);
    if (!x) return x;
    out += *x;
  }
  return out + "</HostInfo>";
}

// Tells an element that has child elements from one that holds plain text or nothing. Text, white
// space and comments among the children do not count, so indentation inside an element does not
// make it nested.
bool BcHasElements(const pugi::xml_node& n) {
  for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling())
    if (c.type() == pugi::node_element) return true;
  return false;
}

// Accepts the text only if all of it is a decimal number that fits 64 bits. For "12a" from_chars
// stops after 12, so the end pointer differs and the result is false; an empty text, a leading
// plus or space and an overflow fail too. A minus sign and leading zeros are accepted. After a
// false result out may still have been changed, as with the 12 above, so callers must not use it.
bool BcNumber(std::string_view s, int64_t& out) {
  const auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return !s.empty() && r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// Fills the plain members through the table, then walks the children for the elements whose names
// end in a number. Those are collected in two local lists first, because they may arrive in any
// order and are to be handed over sorted. The function appends to the lists in h without clearing
// them, so it expects a fresh record, which ReadOriginConfiguration gives it.
cx_common::Status ReadOriginHost(BucketOriginHostInfo& h, const pugi::xml_node& n) {
  if (auto st = BcReadNode(kBucketOriginHostInfoFields, &h, n); !st) return st;
  std::vector<BucketOriginStandbyHost> standby;
  std::vector<BucketOriginPrivateHost> priv;
  // The same prefixes that WriteOriginHost puts before the number; the two functions must change
  // together or written documents no longer read back.
  constexpr std::string_view kStandby = "StandbyHostName_", kPrivate = "PrivateStandbyHost_";
  for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
    // Text and comments between the elements also show up as siblings and have no name to examine.
    if (c.type() != pugi::node_element) continue;
    const std::string_view name = c.name();
    const bool nested = BcHasElements(c);
    // A standby name is plain text and a private host has child elements, so the shape has to fit
    // as well as the prefix. An element with a matching prefix but the wrong shape is passed over
    // without an error, as are elements with other names.
    if (name.starts_with(kStandby) && !nested) {
      BucketOriginStandbyHost s;
      // The part after the prefix must be a number in full: StandbyHostName_3 gives 3, while
      // StandbyHostName_ or StandbyHostName_3b ends the whole read with an error.
      if (!BcNumber(name.substr(kStandby.size()), s.Index))
        return cx_common::Fail("StandbyHostName Parse failed, node: " + std::string(name));
      // An element without text gives an empty name, and the entry is still kept with its number.
      s.HostName = c.text().get();
      standby.push_back(std::move(s));
    } else if (name.starts_with(kPrivate) && nested) {
      BucketOriginPrivateHost p;
      if (!BcNumber(name.substr(kPrivate.size()), p.Index))
        return cx_common::Fail("PrivateStandbyHost Parse failed, node: " + std::string(name));
      // The private host is read through the same table that wrote it. Its number was already
      // taken from the element name above, since the table has no line for Index.
      if (auto st = BcReadNode(kBucketOriginPrivateHostFields, &p, c); !st) return st;
      priv.push_back(std::move(p));
    }
  }
  // Puts the hosts in the order of their numbers whatever their order in the document, so 3, 1, 2
  // becomes 1, 2, 3. The sort is stable, so entries that share a number stay in document order.
  std::stable_sort(standby.begin(), standby.end(), [](const auto& a, const auto& b) { return a.Index < b.Index; });
  std::stable_sort(priv.begin(), priv.end(), [](const auto& a, const auto& b) { return a.Index < b.Index; });
  for (auto& s : standby) {
    // The name is copied into the plain list before the entry is moved from on the next line; the
    // other order would copy a moved-from string. The plain list loses the numbers: hosts 1 and 3
    // sit at positions 0 and 1 there, and would be written as 1 and 2 from that list alone.
    // StandbyHostName keeps the 3, which is why the writer looks at it first.
    h.StandbyHostName_N.push_back(s.HostName);
    h.StandbyHostName.push_back(std::move(s));
  }
  for (auto& p : priv) h.PrivateStandbyHost_N.push_back(std::move(p));
  return cx_common::Ok();
}

// Adapts the typed writer to the untyped hook in the record description. The cast is unchecked, so
// the pointer must lead to a BucketPutOriginOptions, which holds as long as the hook is attached
// to that record alone.
cx_common::Result<std::string> BcWriteOrigin(const void* r) {
  return WriteOriginConfiguration(*static_cast<const BucketPutOriginOptions*>(r));
}
// The reading counterpart, under the same condition on the pointer. It fills the record in place
// and passes the status on unchanged.
cx_common::Status BcReadOrigin(void* r, std::string_view body) {
  return ReadOriginConfiguration(*static_cast<BucketPutOriginOptions*>(r), body);
}

}  // namespace

// The table and description are spelled out here, not made by the macro, because the description
// has to carry the two hooks. The field line knows OriginRule as a list but has no means to
// express the numbered host elements inside it.
const rec::Field kBucketPutOriginOptionsFields[] = {TK_LINE(BucketPutOriginOptions, Rule, "OriginRule", Element, kList)};
const rec::RecordDesc kBucketPutOriginOptions{"BucketPutOriginOptions", "OriginConfiguration",
                                              kBucketPutOriginOptionsFields, {&BcWriteOrigin, &BcReadOrigin},
                                              &rec::Make<BucketPutOriginOptions>};

// Builds the document by joining text: for each rule the members before OriginInfo, then
// OriginInfo with its hosts, then the member after it. The first failure returns its error and no
// partial document. Without rules the result is an empty OriginConfiguration element.
cx_common::Result<std::string> WriteOriginConfiguration(const BucketPutOriginOptions& o) {
  // The rule's table is split by position. OriginInfo sits at index 4, so first(4) covers
  // RulePriority to OriginParameter and subspan(5) starts at HttpStandbyCode. A line added or
  // moved in that table before OriginInfo means changing both numbers, here and in
  // ReadOriginConfiguration.
  const std::span<const rec::Field> rule(kBucketOriginRuleFields);
  std::string out = "<OriginConfiguration>";
  for (const auto& r : o.Rule) {
    auto head = BcChildren(rule.first(4), &r);
    if (!head) return head;
    out += "<OriginRule>" + *head;
    // A rule without OriginInfo gets no such element at all, while one that is present but empty
    // still gets its opening and closing tags.
    if (const auto& info = r.OriginInfo) {
      out += "<OriginInfo>";
      // HostInfos takes precedence, and the single HostInfo is used only when the list is empty.
      // The reader sets HostInfo to a copy of the first list entry, so writing both would repeat
      // that host.
      if (!info->HostInfos.empty()) {
        for (const auto& h : info->HostInfos) {
          auto x = WriteOriginHost(h);
          if (!x) return x;
          out += *x;
        }
      } else if (info->HostInfo) {
        auto x = WriteOriginHost(*info->HostInfo);
        if (!x) return x;
        out += *x;
      }
      // FileInfo follows the hosts and is the one member this table covers. The hosts themselves
      // have no line in it, since they are written above.
      auto file = BcChildren(kBucketOriginInfoFields, &*info);
      if (!file) return file;
      out += *file + "</OriginInfo>";
    }
    // The part of the rule that follows OriginInfo; writing it separately keeps it behind the
    // hand-made element.
    auto tail = BcChildren(rule.subspan(5), &r);
    if (!tail) return tail;
    out += *tail + "</OriginRule>";
  }
  return out + "</OriginConfiguration>";
}

// Parses the body once to find the rules and their hosts, then gives single elements to the tables
// through BcReadNode. Rules are appended to o, and those finished before a failure stay there, as
// does the one being read, so the record is to be used only when the status is good.
cx_common::Status ReadOriginConfiguration(BucketPutOriginOptions& o, std::string_view body) {
  pugi::xml_document doc;
  const pugi::xml_parse_result parsed = doc.load_buffer(body.data(), body.size());
  // Malformed XML ends here with the parser's own description. An empty body does too, because
  // pugixml reports a document without a root element as an error.
  if (!parsed) return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument, std::string("XML syntax error: ") + parsed.description());
  const pugi::xml_node root = doc.document_element();
  // The name is compared as a whole. An xmlns attribute on the root does not matter, but a name
  // with a namespace prefix is refused, because pugixml leaves the prefix in the name.
  if (std::string_view(root.name()) != "OriginConfiguration")
    return cx_common::Fail("expected element type <OriginConfiguration> but have <" + std::string(root.name()) + ">");
  const std::span<const rec::Field> rule(kBucketOriginRuleFields);
  // Follows only the OriginRule siblings, so other children of the root are passed over and a
  // document without rules gives an empty list and a good status.
  for (pugi::xml_node n = root.child("OriginRule"); n; n = n.next_sibling("OriginRule")) {
    // The reference leads into the vector and stays valid for this pass, as the next element is
    // added only in the next one. It must not be kept beyond that, because growing the vector can
    // move the rules.
    BucketOriginRule& r = o.Rule.emplace_back();
    // The same split as in the writer, so neither call touches the OriginInfo line, which the code
    // below handles. Both calls get the full rule element and pick their own children from it.
    if (auto st = BcReadNode(rule.first(4), &r, n); !st) return st;
    if (auto st = BcReadNode(rule.subspan(5), &r, n); !st) return st;
    const pugi::xml_node info = n.child("OriginInfo");
    // Leaves the optional member empty, so a rule that came without OriginInfo is also written
    // back without it.
    if (!info) continue;
    BucketOriginInfo& i = r.OriginInfo.emplace();
    if (auto st = BcReadNode(kBucketOriginInfoFields, &i, info); !st) return st;
    // Hosts are appended in document order. Several HostInfo elements give several entries, and
    // each entry is fresh, as ReadOriginHost requires.
    for (pugi::xml_node h = info.child("HostInfo"); h; h = h.next_sibling("HostInfo")) {
      if (auto st = ReadOriginHost(i.HostInfos.emplace_back(), h); !st) return st;
    }
    // Gives callers that expect a single host the first one. It is a copy: after a read, changing
    // only HostInfo has no effect on a later write, because the writer takes HostInfos whenever
    // that list has entries.
    if (!i.HostInfos.empty()) i.HostInfo = i.HostInfos.front();
  }
  return cx_common::Ok();
}

// ---- policy (JSON), referer, replication, tagging, versioning, website ----------------------

TK_RECORD(BucketStatement, "", TK_LINE(BucketStatement, Principal, "principal", Json, kMap | kOmit),
       TK_LINE(BucketStatement, Action, "action", Json, kList | kOmit),
       TK_LINE(BucketStatement, Effect, "effect", Json, kOmit),
       TK_LINE(BucketStatement, Resource, "resource", Json, kList | kOmit),
       TK_LINE(BucketStatement, Condition, "condition", Json, kMap | kOmit),
       TK_LINE(BucketStatement, Sid, "sid", Json, kOmit))
TK_TOP_RECORD(BucketPutPolicyOptions, "", TK_LINE(BucketPutPolicyOptions, Statement, "statement", Json, kList | kOmit),
       TK_LINE(BucketPutPolicyOptions, Version, "version", Json, kOmit),
       TK_LINE(BucketPutPolicyOptions, Principal, "principal", Json, kMap | kOmit))

// The body length of a policy write.
struct commonHeader {
  // Counted in bytes of the rendered JSON. PutPolicy fills it just before the call, and it stays 0
  // when no policy is given.
  int64_t ContentLength = 0;
};
// Gives kcommonHeader, which the PutPolicy row names as its header record. The name of the
// description follows from the struct's own, so renaming one renames the other.
TK_TOP_RECORD(commonHeader, "", TK_LINE(commonHeader, ContentLength, "Content-Length", Header, kOmit))

TK_TOP_RECORD(BucketPutRefererOptions, "RefererConfiguration", TK_LINE(BucketPutRefererOptions, Status, "", Element, 0),
       TK_LINE(BucketPutRefererOptions, RefererType, "", Element, 0),
       TK_LINE(BucketPutRefererOptions, DomainList, "DomainList>Domain", Element, kList),
       TK_LINE(BucketPutRefererOptions, EmptyReferConfiguration, "", Element, kOmit),
       TK_LINE(BucketPutRefererOptions, VerifySignatureURL, "", Element, kOmit))

// The digest of the empty body that a referer removal carries.
struct BucketDeleteRefererHeader {
  // The value is fixed, so it holds only while DeleteReferer sends no body. A row that gained a
  // body would need a digest computed from it.
  std::string ContentMd5 = "1B2M2Y8AsgTpgAmY7PhCfg==";
};
// Sends the digest as a request header. The record belongs to a row with no body table, so this is
// the only record that request carries.
TK_TOP_RECORD(BucketDeleteRefererHeader, "", TK_LINE(BucketDeleteRefererHeader, ContentMd5, "Content-Md5", Header, 0))

TK_RECORD(ReplicationFilterAnd, "", TK_LINE(ReplicationFilterAnd, Prefix, "", Element, 0),
       TK_LINE(ReplicationFilterAnd, Tag, "", Element, kList | kOmit))
TK_RECORD(ReplicationFilter, "", TK_LINE(ReplicationFilter, And, "", Element, kOmit),
       TK_LINE(ReplicationFilter, Prefix, "", Element, kOmit))
TK_RECORD(ReplicationEncryptionConfiguration, "",
       TK_LINE(ReplicationEncryptionConfiguration, ReplicaKmsKeyID, "", Element, kOmit))
TK_RECORD(ReplicationDestination, "", TK_LINE(ReplicationDestination, Bucket, "", Element, 0),
       TK_LINE(ReplicationDestination, StorageClass, "", Element, kOmit),
       TK_LINE(ReplicationDestination, EncryptionConfiguration, "", Element, kOmit))
TK_RECORD(DeleteMarkerReplication, "", TK_LINE(DeleteMarkerReplication, Status, "", Element, 0))
TK_RECORD(SseKmsEncryptedObjects, "", TK_LINE(SseKmsEncryptedObjects, Status, "", Element, 0))
TK_RECORD(SourceSelectionCriteria, "", TK_LINE(SourceSelectionCriteria, SseKmsEncryptedObjects, "", Element, kOmit))
TK_RECORD(BucketReplicationRule, "", TK_LINE(BucketReplicationRule, ID, "", Element, kOmit),
       TK_LINE(BucketReplicationRule, Status, "", Element, 0), TK_LINE(BucketReplicationRule, Priority, "", Element, kOmit),
       TK_LINE(BucketReplicationRule, Prefix, "", Element, kOmit), TK_LINE(BucketReplicationRule, Filter, "", Element, kOmit),
       TK_LINE(BucketReplicationRule, Destination, "", Element, 0),
       TK_LINE(BucketReplicationRule, DeleteMarkerReplication, "", Element, kOmit),
       TK_LINE(BucketReplicationRule, SourceSelectionCriteria, "", Element, kOmit))
TK_TOP_RECORD(PutBucketReplicationOptions, "ReplicationConfiguration", TK_LINE(PutBucketReplicationOptions, Role, "", Element, 0),
       TK_LINE(PutBucketReplicationOptions, Rule, "", Element, kList))

TK_TOP_RECORD(BucketPutTaggingOptions, "Tagging", TK_LINE(BucketPutTaggingOptions, TagSet, "TagSet>Tag", Element, kList | kOmit))
TK_TOP_RECORD(BucketPutVersionOptions, "VersioningConfiguration", TK_LINE(BucketPutVersionOptions, Status, "", Element, 0))

TK_RECORD(RedirectRequestsProtocol, "", TK_LINE(RedirectRequestsProtocol, Protocol, "", Element, kOmit))
TK_RECORD(AutoAddressing, "", TK_LINE(AutoAddressing, Status, "", Element, kOmit))
TK_RECORD(ErrorDocument, "", TK_LINE(ErrorDocument, Key, "", Element, kOmit),
       TK_LINE(ErrorDocument, OriginalHttpStatus, "", Element, kOmit))
TK_RECORD(WebsiteRoutingRule, "",
       TK_LINE(WebsiteRoutingRule, ConditionErrorCode, "Condition>HttpErrorCodeReturnedEquals", Element, kOmit),
       TK_LINE(WebsiteRoutingRule, ConditionPrefix, "Condition>KeyPrefixEquals", Element, kOmit),
       TK_LINE(WebsiteRoutingRule, RedirectProtocol, "Redirect>Protocol", Element, kOmit),
       TK_LINE(WebsiteRoutingRule, RedirectReplaceKey, "Redirect>ReplaceKeyWith", Element, kOmit),
       TK_LINE(WebsiteRoutingRule, RedirectReplaceKeyPrefix, "Redirect>ReplaceKeyPrefixWith", Element, kOmit))
TK_RECORD(WebsiteRoutingRules, "", TK_LINE(WebsiteRoutingRules, Rules, "RoutingRule", Element, kList | kOmit))
TK_TOP_RECORD(BucketPutWebsiteOptions, "WebsiteConfiguration",
       TK_LINE(BucketPutWebsiteOptions, Index, "IndexDocument>Suffix", Element, 0),
       TK_LINE(BucketPutWebsiteOptions, RedirectProtocol, "RedirectAllRequestsTo", Element, kOmit),
       TK_LINE(BucketPutWebsiteOptions, AutoAddressing, "", Element, kOmit),
       TK_LINE(BucketPutWebsiteOptions, Error, "ErrorDocument", Element, kOmit),
       TK_LINE(BucketPutWebsiteOptions, RoutingRules, "", Element, kOmit))

// ---- rows --------------------------------------------------------------------------------------

namespace {

// A read of `path` into `result`, a write of `body` to it, a removal of it.
constexpr OpDef BcGet(std::string_view name, std::string_view path, const rec::RecordDesc& result,
                      const rec::RecordDesc* options = nullptr) {
  // Only the addresses of the descriptions are stored, so they have to be objects that last as
  // long as the row; a temporary would leave a dangling pointer. For the same reason it does not
  // matter whether a description was initialised before the row that points at it. The options
  // record, when given, describes what goes into the query or headers of the read.
  return OpDef{.name = name, .facade = "Bucket", .method = "GET", .path = path, .options = options,
               .result = ResultKind::Xml, .resultRecord = &result};
}
constexpr OpDef BcPut(std::string_view name, std::string_view path, const rec::RecordDesc& body,
                      const rec::RecordDesc* options = nullptr) {
  // The body and the options may be the same record, as for the lifecycle and tiering rows. The
  // table then mixes element lines with a FreeHeaders line, and the struct is passed twice: once
  // for the XML, once for the headers.
  return OpDef{.name = name, .facade = "Bucket", .method = "PUT", .path = path, .body = BodyKind::Xml,
               .bodyRecord = &body, .options = options};
}
constexpr OpDef BcDelete(std::string_view name, std::string_view path, const rec::RecordDesc* options = nullptr) {
  // Names neither a body nor a result record, so the service methods use invoke and return the
  // bare response.
  return OpDef{.name = name, .facade = "Bucket", .method = "DELETE", .path = path, .options = options};
}
constexpr OpDef BcWithId(OpDef op) {
  // Works on a copy of the row and names the one argument that fills the %s of its path. It
  // belongs with paths that have exactly one placeholder; the method then supplies the value
  // through BcOne.
  op.argNames = {"id"};
  return op;
}

// Read and write share one record, so what a read returns can be changed and written back. The
// reply type a method gives to invokeFor must therefore be one that the put record describes. Most
// settings below follow this pattern.
const OpDef kGetCORS = BcGet("GetCORS", "/?cors", kBucketPutCORSOptions);
const OpDef kPutCORS = BcPut("PutCORS", "/?cors", kBucketPutCORSOptions);
const OpDef kDeleteCORS = BcDelete("DeleteCORS", "/?cors");
const OpDef kPutDomain = BcPut("PutDomain", "/?domain", kBucketPutDomainOptions);
const OpDef kGetDomain = BcGet("GetDomain", "/?domain", kBucketPutDomainOptions, &kBucketGetDomainOptions);
// The removal borrows the options record of the read. The struct its method passes has to match
// that table, which the compiler cannot check through the void pointer.
const OpDef kDeleteDomain = BcDelete("DeleteDomain", "/?domain", &kBucketGetDomainOptions);
const OpDef kPutDomainCertificate =
    BcPut("PutDomainCertificate", "/?domaincertificate", kBucketPutDomainCertificateOptions);
// This read has a result record of its own, because the reply holds a status and validity times
// where the write sends the certificate. The domain is chosen by the domainname query parameter,
// which comes from the options record and not from the path.
const OpDef kGetDomainCertificate = BcGet("GetDomainCertificate", "/?domaincertificate",
                                          kBucketGetDomainCertificateResult, &kBucketGetDomainCertificateOptions);
const OpDef kDeleteDomainCertificate =
    BcDelete("DeleteDomainCertificate", "/?domaincertificate", &kBucketGetDomainCertificateOptions);
const OpDef kPutEncryption = BcPut("PutEncryption", "/?encryption", kBucketPutEncryptionOptions);
const OpDef kGetEncryption = BcGet("GetEncryption", "/?encryption", kBucketPutEncryptionOptions);
const OpDef kDeleteEncryption = BcDelete("DeleteEncryption", "/?encryption");
// The first generation uses the path intelligenttiering, without a hyphen and without an id. The
// V2 rows below use intelligent-tiering with an id and the same body record, so the two spellings
// must not be merged.
const OpDef kPutIntelligentTiering = BcPut("PutIntelligentTiering", "/?intelligenttiering",
                                           kBucketPutIntelligentTieringOptions, &kBucketPutIntelligentTieringOptions);
const OpDef kGetIntelligentTiering = BcGet("GetIntelligentTiering", "/?intelligenttiering",
                                           kBucketPutIntelligentTieringOptions, &kBucketGetIntelligentTieringOptions);
const OpDef kPutIntelligentTieringV2 =
    BcWithId(BcPut("PutIntelligentTieringV2", "/?intelligent-tiering&id=%s", kBucketPutIntelligentTieringOptions,
                   &kBucketPutIntelligentTieringOptions));
const OpDef kGetIntelligentTieringV2 =
    BcWithId(BcGet("GetIntelligentTieringV2", "/?intelligent-tiering&id=%s", kBucketPutIntelligentTieringOptions,
                   &kBucketGetIntelligentTieringOptions));
// The same resource as the V2 rows, but without an id, which asks for the list instead of one
// configuration. Inventory follows the same scheme.
const OpDef kListIntelligentTiering =
    BcGet("ListIntelligentTiering", "/?intelligent-tiering", kListIntelligentTieringConfigurations);
const OpDef kDeleteIntelligentTiering = BcWithId(BcDelete("DeleteIntelligentTiering", "/?intelligent-tiering&id=%s"));
const OpDef kPutInventory = BcWithId(BcPut("PutInventory", "/?inventory&id=%s", kBucketPutInventoryOptions));
const OpDef kGetInventory = BcWithId(BcGet("GetInventory", "/?inventory&id=%s", kBucketPutInventoryOptions));
const OpDef kDeleteInventory = BcWithId(BcDelete("DeleteInventory", "/?inventory&id=%s"));
const OpDef kListInventoryConfigurations =
    BcGet("ListInventoryConfigurations", "/?inventory", kListBucketInventoryConfigResult);
// The page after the first: the continuation token encoded with nothing kept.
OpDef BcNextInventoryPage() {
  // The path differs from the first page's only by the token. It is a separate row, not an
  // optional parameter, so the first request carries no continuation-token at all.
  OpDef op = BcGet("ListInventoryConfigurations", "/?inventory&continuation-token=%s", kListBucketInventoryConfigResult);
  op.argNames = {"token"};
  // Replaces the encoding for the single path argument. A character such as an ampersand or a plus
  // in the token would otherwise end the value or change its meaning within the query.
  op.escapes = {&escId};
  return op;
}
const OpDef kListInventoryConfigurationsFrom = BcNextInventoryPage();
// Written out because the helpers cover only GET, PUT and DELETE. Its body record has neither
// IsEnabled nor Schedule, unlike the one PutInventory sends to the same path.
const OpDef kPostInventory = BcWithId(OpDef{.name = "PostInventory", .facade = "Bucket", .method = "POST",
                                            .path = "/?inventory&id=%s", .body = BodyKind::Xml,
                                            .bodyRecord = &kBucketPostInventoryOptions});
const OpDef kGetLifecycle = BcGet("GetLifecycle", "/?lifecycle", kBucketPutLifecycleOptions, &kBucketGetLifecycleOptions);
// The record is named twice: its rules become the XML body, and its XOptionHeader line becomes
// request headers.
const OpDef kPutLifecycle =
    BcPut("PutLifecycle", "/?lifecycle", kBucketPutLifecycleOptions, &kBucketPutLifecycleOptions);
const OpDef kDeleteLifecycle = BcDelete("DeleteLifecycle", "/?lifecycle", &kBucketGetLifecycleOptions);
const OpDef kPutLogging = BcPut("PutLogging", "/?logging", kBucketPutLoggingOptions);
const OpDef kGetLogging = BcGet("GetLogging", "/?logging", kBucketPutLoggingOptions);
const OpDef kPutObjectLockConfiguration =
    BcPut("PutObjectLockConfiguration", "/?object-lock", kBucketPutObjectLockOptions);
const OpDef kGetObjectLockConfiguration =
    BcGet("GetObjectLockConfiguration", "/?object-lock", kBucketPutObjectLockOptions);
// The two retention rows belong to the Object facade, and their path starts with the object's key
// instead of the bucket root. The key is the one path argument, and the read decodes into the
// record that the write sends.
const OpDef kGetRetention{.name = "GetRetention", .facade = "Object", .method = "GET", .path = "<key>?retention",
                          .argNames = {"key"}, .options = &kObjectGetRetentionOptions, .result = ResultKind::Xml,
                          .resultRecord = &kObjectPutRetentionOptions};
const OpDef kPutRetention{.name = "PutRetention", .facade = "Object", .method = "PUT", .path = "<key>?retention",
                          .argNames = {"key"}, .body = BodyKind::Xml, .bodyRecord = &kObjectPutRetentionOptions};
// The record here carries the hooks, so these rows look like the others although the document is
// written and read by the origin code.
const OpDef kPutOrigin = BcPut("PutOrigin", "/?origin", kBucketPutOriginOptions);
const OpDef kGetOrigin = BcGet("GetOrigin", "/?origin", kBucketPutOriginOptions);
const OpDef kDeleteOrigin = BcDelete("DeleteOrigin", "/?origin");
// Spelled out because it departs from BcPut in three ways: the body is JSON, a header record
// announces its length, and retries are switched off.
const OpDef kPutPolicy{.name = "PutPolicy", .facade = "Bucket", .method = "PUT", .path = "/?policy",
                       .body = BodyKind::Json, .bodyRecord = &kBucketPutPolicyOptions, .headers = &kcommonHeader,
                       .retry = false};
const OpDef kGetPolicy{.name = "GetPolicy", .facade = "Bucket", .method = "GET", .path = "/?policy",
                       .result = ResultKind::Json, .resultRecord = &kBucketPutPolicyOptions};
const OpDef kDeletePolicy = BcDelete("DeletePolicy", "/?policy");
const OpDef kPutReferer = BcPut("PutReferer", "/?referer", kBucketPutRefererOptions);
const OpDef kGetReferer = BcGet("GetReferer", "/?referer", kBucketPutRefererOptions);
// Although it removes a setting, this is a PUT without a body, marked by the digest header. The
// row therefore cannot come from BcDelete.
const OpDef kDeleteReferer{.name = "DeleteReferer", .facade = "Bucket", .method = "PUT", .path = "/?referer",
                           .headers = &kBucketDeleteRefererHeader};
const OpDef kPutBucketReplication = BcPut("PutBucketReplication", "/?replication", kPutBucketReplicationOptions);
const OpDef kGetBucketReplication = BcGet("GetBucketReplication", "/?replication", kPutBucketReplicationOptions);
const OpDef kDeleteBucketReplication = BcDelete("DeleteBucketReplication", "/?replication");
const OpDef kGetTagging = BcGet("GetTagging", "/?tagging", kBucketPutTaggingOptions);
const OpDef kPutTagging = BcPut("PutTagging", "/?tagging", kBucketPutTaggingOptions);
const OpDef kDeleteTagging = BcDelete("DeleteTagging", "/?tagging");
// Versioning, like logging and object lock, has a write and a read among these rows but no
// removal.
const OpDef kPutVersioning = BcPut("PutVersioning", "/?versioning", kBucketPutVersionOptions);
const OpDef kGetVersioning = BcGet("GetVersioning", "/?versioning", kBucketPutVersionOptions);
const OpDef kPutWebsite = BcPut("PutWebsite", "/?website", kBucketPutWebsiteOptions);
const OpDef kGetWebsite = BcGet("GetWebsite", "/?website", kBucketPutWebsiteOptions);
const OpDef kDeleteWebsite = BcDelete("DeleteWebsite", "/?website");

// Every row above must be entered here by hand, with one exception: the row for later inventory
// pages is left out, and it has the same name as ListInventoryConfigurations, so that name occurs
// once.
const OpDef* const kBucketConfigOps[] = {
    &kGetCORS, &kPutCORS, &kDeleteCORS, &kPutDomain, &kGetDomain, &kDeleteDomain, &kPutDomainCertificate,
    &kGetDomainCertificate, &kDeleteDomainCertificate, &kPutEncryption, &kGetEncryption, &kDeleteEncryption,
    &kPutIntelligentTiering, &kGetIntelligentTiering, &kPutIntelligentTieringV2, &kGetIntelligentTieringV2,
    &kListIntelligentTiering, &kDeleteIntelligentTiering, &kPutInventory, &kGetInventory, &kDeleteInventory,
    &kListInventoryConfigurations, &kPostInventory, &kGetLifecycle, &kPutLifecycle, &kDeleteLifecycle,
    &kPutLogging, &kGetLogging, &kPutObjectLockConfiguration, &kGetObjectLockConfiguration, &kGetRetention,
    &kPutRetention, &kPutOrigin, &kGetOrigin, &kDeleteOrigin, &kPutPolicy, &kGetPolicy, &kDeletePolicy,
    &kPutReferer, &kGetReferer, &kDeleteReferer, &kPutBucketReplication, &kGetBucketReplication,
    &kDeleteBucketReplication, &kGetTagging, &kPutTagging, &kDeleteTagging, &kPutVersioning, &kGetVersioning,
    &kPutWebsite, &kGetWebsite, &kDeleteWebsite,
};

InvokeArgs BcArgs(std::span<const std::string_view> path = {}, const void* body = nullptr,
                  const void* options = nullptr) {
  // Stores the body and options as plain pointers without copying the structs. They must stay
  // alive and unchanged until the call that uses them has returned. A null pointer stands for a
  // part the caller did not give.
  InvokeArgs a;
  a.path = path;
  a.body = body;
  a.options = options;
  return a;
}
// The span points at the string_view object itself, not just at its characters. That view has to
// outlive the invoke call, so the methods pass a parameter or a named local.
std::span<const std::string_view> BcOne(const std::string_view& arg) { return {&arg, 1}; }

cx_common::Status BcNeedId(const BucketPutIntelligentTieringOptions* opt) {
  // Null is tested first, as the second test reads through the pointer. Both cases give the same
  // error, and once the check has passed the caller may use opt without testing it again.
  if (opt == nullptr || opt->Id.empty()) return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument, "id is empty");
  return cx_common::Ok();
}

}  // namespace

// The array has static storage, so the span stays valid for the whole run of the program.
std::span<const OpDef* const> BucketConfigOps() { return kBucketConfigOps; }

using BcCtx = cx_common::ContextPtr;
template <class R>
using BcReply = cx_common::Result<Reply<R>>;
using BcResp = cx_common::Result<ResponsePtr>;

// The pattern for reads without arguments: the template argument is the struct to fill and the row
// names the table that fills it. Nothing ties the two together at compile time, so a new read must
// pair them with care.
BcReply<BucketGetCORSResult> BucketService::GetCORS(const BcCtx& ctx) const { return invokeFor<BucketGetCORSResult>(*client, ctx, kGetCORS, {}); }
// The position in BcArgs decides the role: second is the body, third the options. Both are const
// void*, so swapping them compiles and would leave the body pointer null.
BcResp BucketService::PutCORS(const BcCtx& ctx, const BucketPutCORSOptions* opt) const { return invoke(*client, ctx, kPutCORS, BcArgs({}, opt)); }
BcResp BucketService::DeleteCORS(const BcCtx& ctx) const { return invoke(*client, ctx, kDeleteCORS, {}); }
BcResp BucketService::PutDomain(const BcCtx& ctx, const BucketPutDomainOptions* opt) const { return invoke(*client, ctx, kPutDomain, BcArgs({}, opt)); }
// A read has no body, so null holds the second place and the caller's struct goes third, to be
// sent by the options table.
BcReply<BucketGetDomainResult> BucketService::GetDomain(const BcCtx& ctx, const BucketGetDomainOptions* opt) const { return invokeFor<BucketGetDomainResult>(*client, ctx, kGetDomain, BcArgs({}, nullptr, opt)); }
BcResp BucketService::DeleteDomain(const BcCtx& ctx, const BucketDeleteDomainOptions* opt) const { return invoke(*client, ctx, kDeleteDomain, BcArgs({}, nullptr, opt)); }
BcResp BucketService::PutDomainCertificate(const BcCtx& ctx, const BucketPutDomainCertificateOptions* opt) const { return invoke(*client, ctx, kPutDomainCertificate, BcArgs({}, opt)); }
BcReply<BucketGetDomainCertificateResult> BucketService::GetDomainCertificate(const BcCtx& ctx, const BucketGetDomainCertificateOptions* opt) const { return invokeFor<BucketGetDomainCertificateResult>(*client, ctx, kGetDomainCertificate, BcArgs({}, nullptr, opt)); }
BcResp BucketService::DeleteDomainCertificate(const BcCtx& ctx, const BucketDeleteDomainCertificateOptions* opt) const { return invoke(*client, ctx, kDeleteDomainCertificate, BcArgs({}, nullptr, opt)); }
BcResp BucketService::PutEncryption(const BcCtx& ctx, const BucketPutEncryptionOptions* opt) const { return invoke(*client, ctx, kPutEncryption, BcArgs({}, opt)); }
BcReply<BucketGetEncryptionResult> BucketService::GetEncryption(const BcCtx& ctx) const { return invokeFor<BucketGetEncryptionResult>(*client, ctx, kGetEncryption, {}); }
BcResp BucketService::DeleteEncryption(const BcCtx& ctx) const { return invoke(*client, ctx, kDeleteEncryption, {}); }
// The first generation always asks for the frequent-access tier 1; a copy carries it, the
// caller's record stays as it is.
BcResp BucketService::PutIntelligentTiering(const BcCtx& ctx, const BucketPutIntelligentTieringOptions* opt) const {
  // Stays empty when the caller passes null, and p is then null too, just as the pointer would be
  // in the other put methods.
  std::optional<BucketPutIntelligentTieringOptions> sent;
  if (opt != nullptr) {
    sent = *opt;
    // Only a Transition that is present is marked. A configuration without one goes out without
    // it, and the V2 method sends its record unmarked.
    if (sent->Transition) sent->Transition->RequestFrequent = 1;
  }
  // The pointer leads into the local copy, which lives until the call has returned. It serves as
  // body and options alike, so the headers come from the same copy as the XML.
  const void* p = sent ? &*sent : nullptr;
  return invoke(*client, ctx, kPutIntelligentTiering, BcArgs({}, p, p));
}
BcReply<BucketGetIntelligentTieringResult> BucketService::GetIntelligentTiering(const BcCtx& ctx, const BucketGetIntelligentTieringOptions* opt) const { return invokeFor<BucketGetIntelligentTieringResult>(*client, ctx, kGetIntelligentTiering, BcArgs({}, nullptr, opt)); }
BcResp BucketService::PutIntelligentTieringV2(const BcCtx& ctx, const BucketPutIntelligentTieringOptions* opt) const {
  // Checked before the id is used, so a missing one gives kInvalidArgument and no request is sent.
  // Without the check, a null opt would be read on the next line.
  if (auto st = BcNeedId(opt); !st) return cx_common::Fail(st.error());
  // The id travels twice: in the path through this view, and in the body as the record's Id
  // element. Taking it from the record keeps the two equal.
  const std::string_view id = opt->Id;
  return invoke(*client, ctx, kPutIntelligentTieringV2, BcArgs(BcOne(id), opt, opt));
}
// Here the id is a parameter of its own because a read has no configuration to take it from. BcOne
// points at that parameter, which lasts for the whole call.
BcReply<BucketGetIntelligentTieringResult> BucketService::GetIntelligentTieringV2(const BcCtx& ctx, std::string_view id, const BucketGetIntelligentTieringOptions* opt) const { return invokeFor<BucketGetIntelligentTieringResult>(*client, ctx, kGetIntelligentTieringV2, BcArgs(BcOne(id), nullptr, opt)); }
BcReply<ListIntelligentTieringConfigurations> BucketService::ListIntelligentTiering(const BcCtx& ctx) const { return invokeFor<ListIntelligentTieringConfigurations>(*client, ctx, kListIntelligentTiering, {}); }
BcResp BucketService::DeleteIntelligentTiering(const BcCtx& ctx, std::string_view id) const { return invoke(*client, ctx, kDeleteIntelligentTiering, BcArgs(BcOne(id))); }
BcResp BucketService::PutInventory(const BcCtx& ctx, std::string_view id, const BucketPutInventoryOptions* opt) const { return invoke(*client, ctx, kPutInventory, BcArgs(BcOne(id), opt)); }
BcReply<BucketGetInventoryResult> BucketService::GetInventory(const BcCtx& ctx, std::string_view id) const { return invokeFor<BucketGetInventoryResult>(*client, ctx, kGetInventory, BcArgs(BcOne(id))); }
BcResp BucketService::DeleteInventory(const BcCtx& ctx, std::string_view id) const { return invoke(*client, ctx, kDeleteInventory, BcArgs(BcOne(id))); }
BcReply<ListBucketInventoryConfigResult> BucketService::ListInventoryConfigurations(const BcCtx& ctx, std::string_view token) const {
  // An empty token means the first page and selects the row without the parameter. Sent through
  // the other row, it would put an empty continuation-token into the query.
  if (token.empty()) return invokeFor<ListBucketInventoryConfigResult>(*client, ctx, kListInventoryConfigurations, {});
  return invokeFor<ListBucketInventoryConfigResult>(*client, ctx, kListInventoryConfigurationsFrom, BcArgs(BcOne(token)));
}
BcResp BucketService::PostInventory(const BcCtx& ctx, std::string_view id, const BucketPostInventoryOptions* opt) const { return invoke(*client, ctx, kPostInventory, BcArgs(BcOne(id), opt)); }
BcReply<BucketGetLifecycleResult> BucketService::GetLifecycle(const BcCtx& ctx, const BucketGetLifecycleOptions* opt) const { return invokeFor<BucketGetLifecycleResult>(*client, ctx, kGetLifecycle, BcArgs({}, nullptr, opt)); }
// The struct is passed both as body and as options, matching the row that names its record for
// both.
BcResp BucketService::PutLifecycle(const BcCtx& ctx, const BucketPutLifecycleOptions* opt) const { return invoke(*client, ctx, kPutLifecycle, BcArgs({}, opt, opt)); }
BcResp BucketService::DeleteLifecycle(const BcCtx& ctx, const BucketDeleteLifecycleOptions* opt) const { return invoke(*client, ctx, kDeleteLifecycle, BcArgs({}, nullptr, opt)); }
BcResp BucketService::PutLogging(const BcCtx& ctx, const BucketPutLoggingOptions* opt) const { return invoke(*client, ctx, kPutLogging, BcArgs({}, opt)); }
BcReply<BucketGetLoggingResult> BucketService::GetLogging(const BcCtx& ctx) const { return invokeFor<BucketGetLoggingResult>(*client, ctx, kGetLogging, {}); }
BcResp BucketService::PutObjectLockConfiguration(const BcCtx& ctx, const BucketPutObjectLockOptions* opt) const { return invoke(*client, ctx, kPutObjectLockConfiguration, BcArgs({}, opt)); }
BcReply<BucketGetObjectLockResult> BucketService::GetObjectLockConfiguration(const BcCtx& ctx) const { return invokeFor<BucketGetObjectLockResult>(*client, ctx, kGetObjectLockConfiguration, {}); }
// Retention is reached through the object service, and the key is the single path argument. The
// options go into the third place as with the bucket reads.
BcReply<ObjectGetRetentionResult> ObjectService::GetRetention(const BcCtx& ctx, std::string_view key, const ObjectGetRetentionOptions* opt) const { return invokeFor<ObjectGetRetentionResult>(*client, ctx, kGetRetention, BcArgs(BcOne(key), nullptr, opt)); }
BcResp ObjectService::PutRetention(const BcCtx& ctx, std::string_view key, const ObjectPutRetentionOptions* opt) const { return invoke(*client, ctx, kPutRetention, BcArgs(BcOne(key), opt)); }
// A document the origin code refuses to write ends the call before anything is sent.
BcResp BucketService::PutOrigin(const BcCtx& ctx, const BucketPutOriginOptions* opt) const {
  // A null record is not checked, as there is nothing to write, and the call goes on without a
  // body pointer.
  if (opt != nullptr) {
    // The text is written only to learn whether it can be, then dropped; invoke receives the
    // record itself. A standby host with Index 0, for instance, returns its kInvalidArgument here.
    if (auto x = WriteOriginConfiguration(*opt); !x) return cx_common::Fail(std::move(x.error()));
  }
  return invoke(*client, ctx, kPutOrigin, BcArgs({}, opt));
}
BcReply<BucketGetOriginResult> BucketService::GetOrigin(const BcCtx& ctx) const { return invokeFor<BucketGetOriginResult>(*client, ctx, kGetOrigin, {}); }
BcResp BucketService::DeleteOrigin(const BcCtx& ctx) const { return invoke(*client, ctx, kDeleteOrigin, {}); }
// One attempt (the text goes as a stream), its length announced.
BcResp BucketService::PutPolicy(const BcCtx& ctx, const BucketPutPolicyOptions* opt) const {
  // Lives until invoke has returned, as the argument bundle holds only its address.
  commonHeader h;
  if (opt != nullptr) {
    // Renders the policy once ahead of the call to learn its length. The call is given the record,
    // not this text, so the announced length is right only while the body is rendered from the
    // same description and opt stays unchanged in between.
    auto text = rec::WriteJson(kBucketPutPolicyOptions, opt);
    if (!text) return cx_common::Fail(std::move(text.error()));
    // size() counts bytes, as Content-Length requires, so a character that takes two bytes in
    // UTF-8 adds 2.
    h.ContentLength = static_cast<int64_t>(text->size());
  }
  InvokeArgs a = BcArgs({}, opt);
  // BcArgs has no parameter for headers, so they are set afterwards. DeleteReferer does the same.
  a.headers = &h;
  return invoke(*client, ctx, kPutPolicy, a);
}
BcReply<BucketGetPolicyResult> BucketService::GetPolicy(const BcCtx& ctx) const { return invokeFor<BucketGetPolicyResult>(*client, ctx, kGetPolicy, {}); }
BcResp BucketService::DeletePolicy(const BcCtx& ctx) const { return invoke(*client, ctx, kDeletePolicy, {}); }
BcResp BucketService::PutReferer(const BcCtx& ctx, const BucketPutRefererOptions* opt) const { return invoke(*client, ctx, kPutReferer, BcArgs({}, opt)); }
BcReply<BucketGetRefererResult> BucketService::GetReferer(const BcCtx& ctx) const { return invokeFor<BucketGetRefererResult>(*client, ctx, kGetReferer, {}); }
BcResp BucketService::DeleteReferer(const BcCtx& ctx) const {
  // The default member value is the whole content of this header, so nothing has to be filled in.
  // The local outlives the call that points at it.
  const BucketDeleteRefererHeader h;
  InvokeArgs a;
  a.headers = &h;
  return invoke(*client, ctx, kDeleteReferer, a);
}
BcResp BucketService::PutBucketReplication(const BcCtx& ctx, const PutBucketReplicationOptions* opt) const { return invoke(*client, ctx, kPutBucketReplication, BcArgs({}, opt)); }
BcReply<GetBucketReplicationResult> BucketService::GetBucketReplication(const BcCtx& ctx) const { return invokeFor<GetBucketReplicationResult>(*client, ctx, kGetBucketReplication, {}); }
BcResp BucketService::DeleteBucketReplication(const BcCtx& ctx) const { return invoke(*client, ctx, kDeleteBucketReplication, {}); }
BcReply<BucketGetTaggingResult> BucketService::GetTagging(const BcCtx& ctx) const { return invokeFor<BucketGetTaggingResult>(*client, ctx, kGetTagging, {}); }
BcResp BucketService::PutTagging(const BcCtx& ctx, const BucketPutTaggingOptions* opt) const { return invoke(*client, ctx, kPutTagging, BcArgs({}, opt)); }
BcResp BucketService::DeleteTagging(const BcCtx& ctx) const { return invoke(*client, ctx, kDeleteTagging, {}); }
BcResp BucketService::PutVersioning(const BcCtx& ctx, const BucketPutVersionOptions* opt) const { return invoke(*client, ctx, kPutVersioning, BcArgs({}, opt)); }
BcReply<BucketGetVersionResult> BucketService::GetVersioning(const BcCtx& ctx) const { return invokeFor<BucketGetVersionResult>(*client, ctx, kGetVersioning, {}); }
BcResp BucketService::PutWebsite(const BcCtx& ctx, const BucketPutWebsiteOptions* opt) const { return invoke(*client, ctx, kPutWebsite, BcArgs({}, opt)); }
BcReply<BucketGetWebsiteResult> BucketService::GetWebsite(const BcCtx& ctx) const { return invokeFor<BucketGetWebsiteResult>(*client, ctx, kGetWebsite, {}); }
BcResp BucketService::DeleteWebsite(const BcCtx& ctx) const { return invoke(*client, ctx, kDeleteWebsite, {}); }


}  // namespace trelkit
