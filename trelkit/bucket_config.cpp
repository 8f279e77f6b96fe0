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

#define BC_F(R, M, W, K, MK) TK_FIELD(R, M, W, Kind::K, MK)
// A record's table, its descriptor kT (root ROOT) and its Describe overload.
#define BC_REC(T, ROOT, ...)                                              \
  const rec::Field k##T##Fields[] = {__VA_ARGS__};                        \
  const rec::RecordDesc k##T{#T, ROOT, k##T##Fields, {}, &rec::Make<T>}; \
  const rec::RecordDesc& Describe(const T*) { return k##T; }

BC_REC(Owner, "", BC_F(Owner, UIN, "uin", Element, kOmit), BC_F(Owner, ID, "", Element, kOmit),
       BC_F(Owner, DisplayName, "", Element, kOmit))
BC_REC(BucketTaggingTag, "", BC_F(BucketTaggingTag, Key, "", Element, 0), BC_F(BucketTaggingTag, Value, "", Element, 0))

// ---- cross-origin rules, domains, certificates, encryption -----------------------------------

BC_REC(BucketCORSRule, "", BC_F(BucketCORSRule, ID, "", Element, kOmit),
       BC_F(BucketCORSRule, AllowedMethods, "AllowedMethod", Element, kList),
       BC_F(BucketCORSRule, AllowedOrigins, "AllowedOrigin", Element, kList),
       BC_F(BucketCORSRule, AllowedHeaders, "AllowedHeader", Element, kList | kOmit),
       BC_F(BucketCORSRule, MaxAgeSeconds, "", Element, kOmit),
       BC_F(BucketCORSRule, ExposeHeaders, "ExposeHeader", Element, kList | kOmit))
BC_REC(BucketPutCORSOptions, "CORSConfiguration", BC_F(BucketPutCORSOptions, Rules, "CORSRule", Element, kList | kOmit),
       BC_F(BucketPutCORSOptions, ResponseVary, "", Element, kOmit))

BC_REC(BucketDomainRule, "", BC_F(BucketDomainRule, Status, "", Element, kOmit),
       BC_F(BucketDomainRule, Name, "", Element, kOmit), BC_F(BucketDomainRule, Type, "", Element, kOmit),
       BC_F(BucketDomainRule, ForcedReplacement, "", Element, kOmit))
BC_REC(BucketPutDomainOptions, "DomainConfiguration",
       BC_F(BucketPutDomainOptions, Rules, "DomainRule", Element, kList | kOmit))
BC_REC(BucketGetDomainOptions, "", BC_F(BucketGetDomainOptions, XOptionHeader, "", FreeHeaders, kOmit))

BC_REC(BucketDomainCustomCert, "", BC_F(BucketDomainCustomCert, CertId, "", Element, kOmit),
       BC_F(BucketDomainCustomCert, Cert, "", Element, kOmit),
       BC_F(BucketDomainCustomCert, PrivateKey, "", Element, kOmit | kSecret))
BC_REC(BucketDomainCertificateInfo, "", BC_F(BucketDomainCertificateInfo, CertType, "", Element, kOmit),
       BC_F(BucketDomainCertificateInfo, CustomCert, "", Element, kOmit))
BC_REC(BucketPutDomainCertificateOptions, "DomainCertificate",
       BC_F(BucketPutDomainCertificateOptions, CertificateInfo, "", Element, 0),
       BC_F(BucketPutDomainCertificateOptions, DomainList, "DomainList>DomainName", Element, kList))
BC_REC(BucketGetDomainCertificateOptions, "",
       BC_F(BucketGetDomainCertificateOptions, DomainName, "domainname", Query, kAlways))
BC_REC(GetBucketDomainCertificateInfo, "", BC_F(GetBucketDomainCertificateInfo, CertId, "", Element, 0),
       BC_F(GetBucketDomainCertificateInfo, ValidityBegin, "", Element, 0),
       BC_F(GetBucketDomainCertificateInfo, ValidityExpire, "", Element, 0))
BC_REC(BucketGetDomainCertificateResult, "DomainCertificate",
       BC_F(BucketGetDomainCertificateResult, Status, "", Element, kOmit),
       BC_F(BucketGetDomainCertificateResult, CertificateInfo, "", Element, 0))

BC_REC(BucketEncryptionConfiguration, "", BC_F(BucketEncryptionConfiguration, SSEAlgorithm, "", Element, 0),
       BC_F(BucketEncryptionConfiguration, KMSMasterKeyID, "", Element, kOmit),
       BC_F(BucketEncryptionConfiguration, KMSAlgorithm, "", Element, kOmit))
BC_REC(BucketPutEncryptionOptions, "ServerSideEncryptionConfiguration",
       BC_F(BucketPutEncryptionOptions, Rule, "Rule>ApplyServerSideEncryptionByDefault", Element, 0))

// ---- intelligent tiering -----------------------------------------------------------------------

BC_REC(BucketIntelligentTieringTransition, "", BC_F(BucketIntelligentTieringTransition, AccessTier, "", Element, kOmit),
       BC_F(BucketIntelligentTieringTransition, Days, "", Element, kOmit),
       BC_F(BucketIntelligentTieringTransition, RequestFrequent, "", Element, kOmit))
BC_REC(BucketIntelligentTieringFilterAnd, "", BC_F(BucketIntelligentTieringFilterAnd, Prefix, "", Element, kOmit),
       BC_F(BucketIntelligentTieringFilterAnd, Tag, "", Element, kList | kOmit))
BC_REC(BucketIntelligentTieringFilter, "", BC_F(BucketIntelligentTieringFilter, And, "", Element, kOmit),
       BC_F(BucketIntelligentTieringFilter, Prefix, "", Element, kOmit),
       BC_F(BucketIntelligentTieringFilter, Tag, "", Element, kList | kOmit))
BC_REC(BucketPutIntelligentTieringOptions, "IntelligentTieringConfiguration",
       BC_F(BucketPutIntelligentTieringOptions, Status, "", Element, kOmit),
       BC_F(BucketPutIntelligentTieringOptions, Transition, "", Element, kOmit),
       BC_F(BucketPutIntelligentTieringOptions, Id, "", Element, kOmit),
       BC_F(BucketPutIntelligentTieringOptions, Tiering, "", Element, kList | kOmit),
       BC_F(BucketPutIntelligentTieringOptions, Filter, "", Element, kOmit),
       BC_F(BucketPutIntelligentTieringOptions, XOptionHeader, "", FreeHeaders, kOmit))
BC_REC(BucketGetIntelligentTieringOptions, "",
       BC_F(BucketGetIntelligentTieringOptions, XOptionHeader, "", FreeHeaders, kOmit))
BC_REC(IntelligentTieringConfiguration, "", BC_F(IntelligentTieringConfiguration, Id, "", Element, 0),
       BC_F(IntelligentTieringConfiguration, Status, "", Element, 0),
       BC_F(IntelligentTieringConfiguration, Tiering, "", Element, kList),
       BC_F(IntelligentTieringConfiguration, Filter, "", Element, kOmit))
BC_REC(ListIntelligentTieringConfigurations, "ListBucketIntelligentTieringConfigurationsOutput",
       BC_F(ListIntelligentTieringConfigurations, Configurations, "IntelligentTieringConfiguration", Element,
            kList | kOmit))

// ---- inventory -----------------------------------------------------------------------------------

BC_REC(BucketInventoryFilterPeriod, "", BC_F(BucketInventoryFilterPeriod, StartTime, "", Element, kOmit),
       BC_F(BucketInventoryFilterPeriod, EndTime, "", Element, kOmit))
BC_REC(BucketInventoryFilter, "", BC_F(BucketInventoryFilter, Prefix, "And>Prefix", Element, kOmit),
       BC_F(BucketInventoryFilter, Tags, "And>Tag", Element, kList | kOmit),
       BC_F(BucketInventoryFilter, StorageClass, "And>StorageClass", Element, kOmit),
       BC_F(BucketInventoryFilter, Period, "", Element, kOmit))
BC_REC(BucketInventoryOptionalFields, "",
       BC_F(BucketInventoryOptionalFields, BucketInventoryFields, "Field", Element, kList | kOmit))
BC_REC(BucketInventorySchedule, "", BC_F(BucketInventorySchedule, Frequency, "", Element, kOmit),
       BC_F(BucketInventorySchedule, MonthlyDate, "", Element, kOmit))
BC_REC(BucketInventoryEncryption, "", BC_F(BucketInventoryEncryption, SSEVABO, "SSE-VABO", Element, kAlways))
BC_REC(BucketInventoryDestination, "", BC_F(BucketInventoryDestination, Bucket, "", Element, 0),
       BC_F(BucketInventoryDestination, AccountId, "", Element, kOmit),
       BC_F(BucketInventoryDestination, Prefix, "", Element, kOmit),
       BC_F(BucketInventoryDestination, Format, "", Element, 0),
       BC_F(BucketInventoryDestination, Encryption, "", Element, kOmit))
BC_REC(BucketPutInventoryOptions, "InventoryConfiguration", BC_F(BucketPutInventoryOptions, ID, "Id", Element, 0),
       BC_F(BucketPutInventoryOptions, IsEnabled, "", Element, 0),
       BC_F(BucketPutInventoryOptions, IncludedObjectVersions, "", Element, 0),
       BC_F(BucketPutInventoryOptions, Filter, "", Element, kOmit),
       BC_F(BucketPutInventoryOptions, OptionalFields, "", Element, kOmit),
       BC_F(BucketPutInventoryOptions, Schedule, "", Element, 0),
       BC_F(BucketPutInventoryOptions, Destination, "Destination>VABOBucketDestination", Element, 0))
BC_REC(BucketPostInventoryOptions, "InventoryConfiguration", BC_F(BucketPostInventoryOptions, ID, "Id", Element, 0),
       BC_F(BucketPostInventoryOptions, IncludedObjectVersions, "", Element, 0),
       BC_F(BucketPostInventoryOptions, Filter, "", Element, kOmit),
       BC_F(BucketPostInventoryOptions, OptionalFields, "", Element, kOmit),
       BC_F(BucketPostInventoryOptions, Destination, "Destination>VABOBucketDestination", Element, 0))
BC_REC(ListBucketInventoryConfigResult, "ListInventoryConfigurationResult",
       BC_F(ListBucketInventoryConfigResult, InventoryConfigurations, "InventoryConfiguration", Element, kList | kOmit),
       BC_F(ListBucketInventoryConfigResult, IsTruncated, "", Element, kOmit),
       BC_F(ListBucketInventoryConfigResult, ContinuationToken, "", Element, kOmit),
       BC_F(ListBucketInventoryConfigResult, NextContinuationToken, "", Element, kOmit))

// ---- lifecycle, logging, object lock, retention ----------------------------------------------

BC_REC(BucketAccessFrequency, "", BC_F(BucketAccessFrequency, AccessCountLessThan, "", Element, kOmit),
       BC_F(BucketAccessFrequency, RecentDays, "", Element, kOmit))
BC_REC(BucketLifecycleAndOperator, "", BC_F(BucketLifecycleAndOperator, Prefix, "", Element, kOmit),
       BC_F(BucketLifecycleAndOperator, Tag, "", Element, kList | kOmit),
       BC_F(BucketLifecycleAndOperator, PrefixNotEquals, "", Element, kOmit),
       BC_F(BucketLifecycleAndOperator, ObjectSizeGreaterThan, "", Element, kOmit),
       BC_F(BucketLifecycleAndOperator, ObjectSizeLessThan, "", Element, kOmit))
BC_REC(BucketLifecycleFilter, "", BC_F(BucketLifecycleFilter, Prefix, "", Element, kOmit),
       BC_F(BucketLifecycleFilter, Tag, "", Element, kOmit), BC_F(BucketLifecycleFilter, And, "", Element, kOmit))
BC_REC(BucketLifecycleTransition, "", BC_F(BucketLifecycleTransition, Date, "", Element, kOmit),
       BC_F(BucketLifecycleTransition, Days, "", Element, kOmit),
       BC_F(BucketLifecycleTransition, StorageClass, "", Element, kOmit),
       BC_F(BucketLifecycleTransition, AccessFrequency, "", Element, kOmit))
BC_REC(BucketLifecycleExpiration, "", BC_F(BucketLifecycleExpiration, Date, "", Element, kOmit),
       BC_F(BucketLifecycleExpiration, Days, "", Element, kOmit),
       BC_F(BucketLifecycleExpiration, ExpiredObjectDeleteMarker, "", Element, kOmit))
BC_REC(BucketLifecycleAbortIncompleteMultipartUpload, "",
       BC_F(BucketLifecycleAbortIncompleteMultipartUpload, DaysAfterInitiation, "", Element, kOmit))
BC_REC(BucketLifecycleNoncurrentVersion, "", BC_F(BucketLifecycleNoncurrentVersion, NoncurrentDays, "", Element, kOmit),
       BC_F(BucketLifecycleNoncurrentVersion, StorageClass, "", Element, kOmit),
       BC_F(BucketLifecycleNoncurrentVersion, AccessFrequency, "", Element, kOmit))
BC_REC(BucketLifecycleRule, "", BC_F(BucketLifecycleRule, ID, "", Element, kOmit),
       BC_F(BucketLifecycleRule, Status, "", Element, kOmit), BC_F(BucketLifecycleRule, Filter, "", Element, kOmit),
       BC_F(BucketLifecycleRule, Transition, "", Element, kList | kOmit),
       BC_F(BucketLifecycleRule, Expiration, "", Element, kOmit),
       BC_F(BucketLifecycleRule, AbortIncompleteMultipartUpload, "", Element, kOmit),
       BC_F(BucketLifecycleRule, NoncurrentVersionTransition, "", Element, kList | kOmit),
       BC_F(BucketLifecycleRule, NoncurrentVersionExpiration, "", Element, kOmit))
BC_REC(BucketPutLifecycleOptions, "LifecycleConfiguration",
       BC_F(BucketPutLifecycleOptions, Rules, "Rule", Element, kList | kOmit),
       BC_F(BucketPutLifecycleOptions, XOptionHeader, "", FreeHeaders, kOmit))
BC_REC(BucketGetLifecycleOptions, "", BC_F(BucketGetLifecycleOptions, XOptionHeader, "", FreeHeaders, kOmit))

BC_REC(BucketLoggingEnabled, "", BC_F(BucketLoggingEnabled, TargetBucket, "", Element, 0),
       BC_F(BucketLoggingEnabled, TargetPrefix, "", Element, 0))
BC_REC(BucketPutLoggingOptions, "BucketLoggingStatus", BC_F(BucketPutLoggingOptions, LoggingEnabled, "", Element, kOmit))

BC_REC(ObjectLockRule, "", BC_F(ObjectLockRule, Days, "DefaultRetention>Days", Element, kOmit))
BC_REC(BucketPutObjectLockOptions, "ObjectLockConfiguration",
       BC_F(BucketPutObjectLockOptions, ObjectLockEnabled, "", Element, kOmit),
       BC_F(BucketPutObjectLockOptions, Rule, "", Element, kOmit))

BC_REC(ObjectPutRetentionOptions, "Retention", BC_F(ObjectPutRetentionOptions, RetainUntilDate, "", Element, kOmit),
       BC_F(ObjectPutRetentionOptions, Mode, "", Element, kOmit))
BC_REC(ObjectGetRetentionOptions, "", BC_F(ObjectGetRetentionOptions, XOptionHeader, "", FreeHeaders, kOmit))

// ---- origin rules ----------------------------------------------------------------------------------

BC_REC(BucketOriginCondition, "", BC_F(BucketOriginCondition, HTTPStatusCode, "", Element, kOmit),
       BC_F(BucketOriginCondition, Prefix, "", Element, kOmit), BC_F(BucketOriginCondition, Suffix, "", Element, kOmit))
BC_REC(OriginHttpHeader, "", BC_F(OriginHttpHeader, Key, "", Element, kOmit),
       BC_F(OriginHttpHeader, Value, "", Element, kOmit))
BC_REC(BucketOriginHttpHeader, "", BC_F(BucketOriginHttpHeader, FollowAllHeaders, "", Element, kOmit),
       BC_F(BucketOriginHttpHeader, NewHttpHeaders, "NewHttpHeaders>Header", Element, kList | kOmit),
       BC_F(BucketOriginHttpHeader, FollowHttpHeaders, "FollowHttpHeaders>Header", Element, kList | kOmit),
       BC_F(BucketOriginHttpHeader, ForbidFollowHeaders, "ForbidFollowHttpHeaders>Header", Element, kList | kOmit))
BC_REC(FollowRedirectionConfiguration, "",
       BC_F(FollowRedirectionConfiguration, FollowOriginHeaders, "", Element, kOmit),
       BC_F(FollowRedirectionConfiguration, FollowUrlAutoDecode, "", Element, kOmit))
BC_REC(BucketOriginParameter, "", BC_F(BucketOriginParameter, Protocol, "", Element, kOmit),
       BC_F(BucketOriginParameter, TransparentErrorCode, "", Element, kOmit),
       BC_F(BucketOriginParameter, FollowQueryString, "", Element, kOmit),
       BC_F(BucketOriginParameter, HttpHeader, "", Element, kOmit),
       BC_F(BucketOriginParameter, FollowRedirection, "", Element, kOmit),
       BC_F(BucketOriginParameter, FollowRedirectionConfiguration, "", Element, kOmit),
       BC_F(BucketOriginParameter, HttpRedirectCode, "", Element, kOmit),
       BC_F(BucketOriginParameter, CopyOriginData, "", Element, kOmit))
BC_REC(BucketOriginCredentialProvider, "",
       BC_F(BucketOriginCredentialProvider, AuthorizationAlgorithm, "", Element, kOmit),
       BC_F(BucketOriginCredentialProvider, Region, "", Element, kOmit),
       BC_F(BucketOriginCredentialProvider, SecretId, "", Element, kOmit | kSecret),
       BC_F(BucketOriginCredentialProvider, SecretKey, "", Element, kOmit | kSecret),
       BC_F(BucketOriginCredentialProvider, EncryptedSecretKey, "", Element, kOmit | kSecret),
       BC_F(BucketOriginCredentialProvider, Role, "", Element, kOmit))
// Index numbers the element's name and is no child of it.
BC_REC(BucketOriginPrivateHost, "", BC_F(BucketOriginPrivateHost, Host, "", Element, kOmit),
       BC_F(BucketOriginPrivateHost, CredentialProvider, "", Element, kOmit))
BC_REC(BucketOriginStandbyHost, "", BC_F(BucketOriginStandbyHost, HostName, "", Text, 0))
// The plain children of a host info; the numbered standby elements are the origin code's.
BC_REC(BucketOriginHostInfo, "", BC_F(BucketOriginHostInfo, HostName, "", Element, kOmit),
       BC_F(BucketOriginHostInfo, Weight, "", Element, kOmit),
       BC_F(BucketOriginHostInfo, PrivateHost, "", Element, kOmit))
BC_REC(OriginPrefixConfiguration, "", BC_F(OriginPrefixConfiguration, Prefix, "", Element, kOmit),
       BC_F(OriginPrefixConfiguration, ReplacedWithPrefix, "", Element, kOmit))
BC_REC(OriginSuffixConfiguration, "", BC_F(OriginSuffixConfiguration, Suffix, "", Element, kOmit),
       BC_F(OriginSuffixConfiguration, ReplacedWithSuffix, "", Element, kOmit))
BC_REC(OriginFixedFileConfiguration, "", BC_F(OriginFixedFileConfiguration, FixedFilePath, "", Element, kOmit))
BC_REC(BucketOriginFileInfo, "", BC_F(BucketOriginFileInfo, PrefixDirective, "", Element, kOmit),
       BC_F(BucketOriginFileInfo, Prefix, "", Element, kOmit), BC_F(BucketOriginFileInfo, Suffix, "", Element, kOmit),
       BC_F(BucketOriginFileInfo, PrefixConfiguration, "", Element, kOmit),
       BC_F(BucketOriginFileInfo, SuffixConfiguration, "", Element, kOmit),
       BC_F(BucketOriginFileInfo, FixedFileConfiguration, "", Element, kOmit))
BC_REC(BucketOriginInfo, "", BC_F(BucketOriginInfo, FileInfo, "", Element, kOmit))
BC_REC(HTTPStandbyCode, "", BC_F(HTTPStandbyCode, StatusCode, "", Element, kList | kOmit))
// OriginInfo (the fifth) is written and read by the origin code, between the members before it
// and the one after it.
BC_REC(BucketOriginRule, "OriginRule", BC_F(BucketOriginRule, RulePriority, "", Element, kOmit),
       BC_F(BucketOriginRule, OriginType, "", Element, kOmit),
       BC_F(BucketOriginRule, OriginCondition, "", Element, kOmit),
       BC_F(BucketOriginRule, OriginParameter, "", Element, kOmit),
       BC_F(BucketOriginRule, OriginInfo, "", Element, kOmit),
       BC_F(BucketOriginRule, HttpStandbyCode, "HTTPStandbyCode", Element, kOmit))

namespace {

constexpr char kBcInner[] = "Inner";

// The children a table writes for `r`, without an enclosing element.
cx_common::Result<std::string> BcChildren(std::span<const rec::Field> fields, const void* r) {
  const rec::RecordDesc d{kBcInner, kBcInner, fields};
  auto x = rec::WriteXml(d, r);
  if (!x) return x;
  const size_t open = sizeof(kBcInner) + 1, close = sizeof(kBcInner) + 2;
  return x->substr(open, x->size() - open - close);
}

// One element `name` whose children the table writes.
cx_common::Result<std::string> BcElement(const std::string& name, std::span<const rec::Field> fields, const void* r) {
  auto inner = BcChildren(fields, r);
  if (!inner) return inner;
  return "<" + name + ">" + *inner + "</" + name + ">";
}

// Reads the element `n` through a table, as a document whose root is the element.
cx_common::Status BcReadNode(std::span<const rec::Field> fields, void* r, const pugi::xml_node& n) {
  struct Text : pugi::xml_writer {
    std::string s;
    void write(const void* data, size_t size) override { s.append(static_cast<const char*>(data), size); }
  } text;
  n.print(text, "", pugi::format_raw);
  const rec::RecordDesc d{kBcInner, "", fields};
  return rec::ReadXml(d, r, text.s);
}

cx_common::Result<std::string> WriteOriginHost(const BucketOriginHostInfo& h) {
  auto plain = BcChildren(kBucketOriginHostInfoFields, &h);
  if (!plain) return plain;
  std::string out = "<HostInfo>" + *plain;
  // The numbered standby hosts: the entries' own numbers, else numbers in list order.
  const rec::Field& text = kBucketOriginStandbyHostFields[0];
  auto standby = [&](int64_t index, const BucketOriginStandbyHost& s) -> cx_common::Status {
    auto x = BcElement("StandbyHostName_" + std::to_string(index), {&text, 1}, &s);
    if (!x) return cx_common::Fail(std::move(x.error()));
    out += *x;
    return cx_common::Ok();
  };
  if (!h.StandbyHostName.empty()) {
    for (const auto& s : h.StandbyHostName) {
      if (s.Index == 0) return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument, "The parameter Index must be set in StandbyHostName");
      if (auto st = standby(s.Index, s); !st) return cx_common::Fail(st.error());
    }
  } else if (!h.StandbyHostName_N.empty()) {
    if (!h.PrivateStandbyHost_N.empty()) {
      return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument,
                             "StandbyHostName_N and PrivateStandbyHost_N can not be both set, use StandbyHostName and "
                             "PrivateStandbyHost_N instand");
    }
    for (size_t i = 0; i < h.StandbyHostName_N.size(); ++i) {
      if (auto st = standby(static_cast<int64_t>(i) + 1, BucketOriginStandbyHost{0, h.StandbyHostName_N[i]}); !st)
        return cx_common::Fail(st.error());
    }
  }
  for (const auto& p : h.PrivateStandbyHost_N) {
    if (p.Index == 0) return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument, "The parameter Index must be set in PrivateStandbyHost_N");
    auto x = BcElement("PrivateStandbyHost_" + std::to_string(p.Index), kBucketOriginPrivateHostFields, &p);
    if (!x) return x;
    out += *x;
  }
  return out + "</HostInfo>";
}

bool BcHasElements(const pugi::xml_node& n) {
  for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling())
    if (c.type() == pugi::node_element) return true;
  return false;
}

bool BcNumber(std::string_view s, int64_t& out) {
  const auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return !s.empty() && r.ec == std::errc() && r.ptr == s.data() + s.size();
}

cx_common::Status ReadOriginHost(BucketOriginHostInfo& h, const pugi::xml_node& n) {
  if (auto st = BcReadNode(kBucketOriginHostInfoFields, &h, n); !st) return st;
  std::vector<BucketOriginStandbyHost> standby;
  std::vector<BucketOriginPrivateHost> priv;
  constexpr std::string_view kStandby = "StandbyHostName_", kPrivate = "PrivateStandbyHost_";
  for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
    if (c.type() != pugi::node_element) continue;
    const std::string_view name = c.name();
    const bool nested = BcHasElements(c);
    if (name.starts_with(kStandby) && !nested) {
      BucketOriginStandbyHost s;
      if (!BcNumber(name.substr(kStandby.size()), s.Index))
        return cx_common::Fail("StandbyHostName Parse failed, node: " + std::string(name));
      s.HostName = c.text().get();
      standby.push_back(std::move(s));
    } else if (name.starts_with(kPrivate) && nested) {
      BucketOriginPrivateHost p;
      if (!BcNumber(name.substr(kPrivate.size()), p.Index))
        return cx_common::Fail("PrivateStandbyHost Parse failed, node: " + std::string(name));
      if (auto st = BcReadNode(kBucketOriginPrivateHostFields, &p, c); !st) return st;
      priv.push_back(std::move(p));
    }
  }
  std::stable_sort(standby.begin(), standby.end(), [](const auto& a, const auto& b) { return a.Index < b.Index; });
  std::stable_sort(priv.begin(), priv.end(), [](const auto& a, const auto& b) { return a.Index < b.Index; });
  for (auto& s : standby) {
    h.StandbyHostName_N.push_back(s.HostName);
    h.StandbyHostName.push_back(std::move(s));
  }
  for (auto& p : priv) h.PrivateStandbyHost_N.push_back(std::move(p));
  return cx_common::Ok();
}

cx_common::Result<std::string> BcWriteOrigin(const void* r) {
  return WriteOriginConfiguration(*static_cast<const BucketPutOriginOptions*>(r));
}
cx_common::Status BcReadOrigin(void* r, std::string_view body) {
  return ReadOriginConfiguration(*static_cast<BucketPutOriginOptions*>(r), body);
}

}  // namespace

const rec::Field kBucketPutOriginOptionsFields[] = {BC_F(BucketPutOriginOptions, Rule, "OriginRule", Element, kList)};
const rec::RecordDesc kBucketPutOriginOptions{"BucketPutOriginOptions", "OriginConfiguration",
                                              kBucketPutOriginOptionsFields, {&BcWriteOrigin, &BcReadOrigin},
                                              &rec::Make<BucketPutOriginOptions>};

cx_common::Result<std::string> WriteOriginConfiguration(const BucketPutOriginOptions& o) {
  const std::span<const rec::Field> rule(kBucketOriginRuleFields);
  std::string out = "<OriginConfiguration>";
  for (const auto& r : o.Rule) {
    auto head = BcChildren(rule.first(4), &r);
    if (!head) return head;
    out += "<OriginRule>" + *head;
    if (const auto& info = r.OriginInfo) {
      out += "<OriginInfo>";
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
      auto file = BcChildren(kBucketOriginInfoFields, &*info);
      if (!file) return file;
      out += *file + "</OriginInfo>";
    }
    auto tail = BcChildren(rule.subspan(5), &r);
    if (!tail) return tail;
    out += *tail + "</OriginRule>";
  }
  return out + "</OriginConfiguration>";
}

cx_common::Status ReadOriginConfiguration(BucketPutOriginOptions& o, std::string_view body) {
  pugi::xml_document doc;
  const pugi::xml_parse_result parsed = doc.load_buffer(body.data(), body.size());
  if (!parsed) return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument, std::string("XML syntax error: ") + parsed.description());
  const pugi::xml_node root = doc.document_element();
  if (std::string_view(root.name()) != "OriginConfiguration")
    return cx_common::Fail("expected element type <OriginConfiguration> but have <" + std::string(root.name()) + ">");
  const std::span<const rec::Field> rule(kBucketOriginRuleFields);
  for (pugi::xml_node n = root.child("OriginRule"); n; n = n.next_sibling("OriginRule")) {
    BucketOriginRule& r = o.Rule.emplace_back();
    if (auto st = BcReadNode(rule.first(4), &r, n); !st) return st;
    if (auto st = BcReadNode(rule.subspan(5), &r, n); !st) return st;
    const pugi::xml_node info = n.child("OriginInfo");
    if (!info) continue;
    BucketOriginInfo& i = r.OriginInfo.emplace();
    if (auto st = BcReadNode(kBucketOriginInfoFields, &i, info); !st) return st;
    for (pugi::xml_node h = info.child("HostInfo"); h; h = h.next_sibling("HostInfo")) {
      if (auto st = ReadOriginHost(i.HostInfos.emplace_back(), h); !st) return st;
    }
    if (!i.HostInfos.empty()) i.HostInfo = i.HostInfos.front();
  }
  return cx_common::Ok();
}

// ---- policy (JSON), referer, replication, tagging, versioning, website ----------------------

BC_REC(BucketStatement, "", BC_F(BucketStatement, Principal, "principal", Json, kMap | kOmit),
       BC_F(BucketStatement, Action, "action", Json, kList | kOmit),
       BC_F(BucketStatement, Effect, "effect", Json, kOmit),
       BC_F(BucketStatement, Resource, "resource", Json, kList | kOmit),
       BC_F(BucketStatement, Condition, "condition", Json, kMap | kOmit),
       BC_F(BucketStatement, Sid, "sid", Json, kOmit))
BC_REC(BucketPutPolicyOptions, "", BC_F(BucketPutPolicyOptions, Statement, "statement", Json, kList | kOmit),
       BC_F(BucketPutPolicyOptions, Version, "version", Json, kOmit),
       BC_F(BucketPutPolicyOptions, Principal, "principal", Json, kMap | kOmit))

// The body length of a policy write.
struct commonHeader {
  int64_t ContentLength = 0;
};
BC_REC(commonHeader, "", BC_F(commonHeader, ContentLength, "Content-Length", Header, kOmit))

BC_REC(BucketPutRefererOptions, "RefererConfiguration", BC_F(BucketPutRefererOptions, Status, "", Element, 0),
       BC_F(BucketPutRefererOptions, RefererType, "", Element, 0),
       BC_F(BucketPutRefererOptions, DomainList, "DomainList>Domain", Element, kList),
       BC_F(BucketPutRefererOptions, EmptyReferConfiguration, "", Element, kOmit),
       BC_F(BucketPutRefererOptions, VerifySignatureURL, "", Element, kOmit))

// The digest of the empty body that a referer removal carries.
struct BucketDeleteRefererHeader {
  std::string ContentMd5 = "1B2M2Y8AsgTpgAmY7PhCfg==";
};
BC_REC(BucketDeleteRefererHeader, "", BC_F(BucketDeleteRefererHeader, ContentMd5, "Content-Md5", Header, 0))

BC_REC(ReplicationFilterAnd, "", BC_F(ReplicationFilterAnd, Prefix, "", Element, 0),
       BC_F(ReplicationFilterAnd, Tag, "", Element, kList | kOmit))
BC_REC(ReplicationFilter, "", BC_F(ReplicationFilter, And, "", Element, kOmit),
       BC_F(ReplicationFilter, Prefix, "", Element, kOmit))
BC_REC(ReplicationEncryptionConfiguration, "",
       BC_F(ReplicationEncryptionConfiguration, ReplicaKmsKeyID, "", Element, kOmit))
BC_REC(ReplicationDestination, "", BC_F(ReplicationDestination, Bucket, "", Element, 0),
       BC_F(ReplicationDestination, StorageClass, "", Element, kOmit),
       BC_F(ReplicationDestination, EncryptionConfiguration, "", Element, kOmit))
BC_REC(DeleteMarkerReplication, "", BC_F(DeleteMarkerReplication, Status, "", Element, 0))
BC_REC(SseKmsEncryptedObjects, "", BC_F(SseKmsEncryptedObjects, Status, "", Element, 0))
BC_REC(SourceSelectionCriteria, "", BC_F(SourceSelectionCriteria, SseKmsEncryptedObjects, "", Element, kOmit))
BC_REC(BucketReplicationRule, "", BC_F(BucketReplicationRule, ID, "", Element, kOmit),
       BC_F(BucketReplicationRule, Status, "", Element, 0), BC_F(BucketReplicationRule, Priority, "", Element, kOmit),
       BC_F(BucketReplicationRule, Prefix, "", Element, kOmit), BC_F(BucketReplicationRule, Filter, "", Element, kOmit),
       BC_F(BucketReplicationRule, Destination, "", Element, 0),
       BC_F(BucketReplicationRule, DeleteMarkerReplication, "", Element, kOmit),
       BC_F(BucketReplicationRule, SourceSelectionCriteria, "", Element, kOmit))
BC_REC(PutBucketReplicationOptions, "ReplicationConfiguration", BC_F(PutBucketReplicationOptions, Role, "", Element, 0),
       BC_F(PutBucketReplicationOptions, Rule, "", Element, kList))

BC_REC(BucketPutTaggingOptions, "Tagging", BC_F(BucketPutTaggingOptions, TagSet, "TagSet>Tag", Element, kList | kOmit))
BC_REC(BucketPutVersionOptions, "VersioningConfiguration", BC_F(BucketPutVersionOptions, Status, "", Element, 0))

BC_REC(RedirectRequestsProtocol, "", BC_F(RedirectRequestsProtocol, Protocol, "", Element, kOmit))
BC_REC(AutoAddressing, "", BC_F(AutoAddressing, Status, "", Element, kOmit))
BC_REC(ErrorDocument, "", BC_F(ErrorDocument, Key, "", Element, kOmit),
       BC_F(ErrorDocument, OriginalHttpStatus, "", Element, kOmit))
BC_REC(WebsiteRoutingRule, "",
       BC_F(WebsiteRoutingRule, ConditionErrorCode, "Condition>HttpErrorCodeReturnedEquals", Element, kOmit),
       BC_F(WebsiteRoutingRule, ConditionPrefix, "Condition>KeyPrefixEquals", Element, kOmit),
       BC_F(WebsiteRoutingRule, RedirectProtocol, "Redirect>Protocol", Element, kOmit),
       BC_F(WebsiteRoutingRule, RedirectReplaceKey, "Redirect>ReplaceKeyWith", Element, kOmit),
       BC_F(WebsiteRoutingRule, RedirectReplaceKeyPrefix, "Redirect>ReplaceKeyPrefixWith", Element, kOmit))
BC_REC(WebsiteRoutingRules, "", BC_F(WebsiteRoutingRules, Rules, "RoutingRule", Element, kList | kOmit))
BC_REC(BucketPutWebsiteOptions, "WebsiteConfiguration",
       BC_F(BucketPutWebsiteOptions, Index, "IndexDocument>Suffix", Element, 0),
       BC_F(BucketPutWebsiteOptions, RedirectProtocol, "RedirectAllRequestsTo", Element, kOmit),
       BC_F(BucketPutWebsiteOptions, AutoAddressing, "", Element, kOmit),
       BC_F(BucketPutWebsiteOptions, Error, "ErrorDocument", Element, kOmit),
       BC_F(BucketPutWebsiteOptions, RoutingRules, "", Element, kOmit))

// ---- rows --------------------------------------------------------------------------------------

namespace {

// A read of `path` into `result`, a write of `body` to it, a removal of it.
constexpr OpDef BcGet(std::string_view name, std::string_view path, const rec::RecordDesc& result,
                      const rec::RecordDesc* options = nullptr) {
  return OpDef{.name = name, .facade = "Bucket", .method = "GET", .path = path, .options = options,
               .result = ResultKind::Xml, .resultRecord = &result};
}
constexpr OpDef BcPut(std::string_view name, std::string_view path, const rec::RecordDesc& body,
                      const rec::RecordDesc* options = nullptr) {
  return OpDef{.name = name, .facade = "Bucket", .method = "PUT", .path = path, .body = BodyKind::Xml,
               .bodyRecord = &body, .options = options};
}
constexpr OpDef BcDelete(std::string_view name, std::string_view path, const rec::RecordDesc* options = nullptr) {
  return OpDef{.name = name, .facade = "Bucket", .method = "DELETE", .path = path, .options = options};
}
constexpr OpDef BcWithId(OpDef op) {
  op.argNames = {"id"};
  return op;
}

const OpDef kGetCORS = BcGet("GetCORS", "/?cors", kBucketPutCORSOptions);
const OpDef kPutCORS = BcPut("PutCORS", "/?cors", kBucketPutCORSOptions);
const OpDef kDeleteCORS = BcDelete("DeleteCORS", "/?cors");
const OpDef kPutDomain = BcPut("PutDomain", "/?domain", kBucketPutDomainOptions);
const OpDef kGetDomain = BcGet("GetDomain", "/?domain", kBucketPutDomainOptions, &kBucketGetDomainOptions);
const OpDef kDeleteDomain = BcDelete("DeleteDomain", "/?domain", &kBucketGetDomainOptions);
const OpDef kPutDomainCertificate =
    BcPut("PutDomainCertificate", "/?domaincertificate", kBucketPutDomainCertificateOptions);
const OpDef kGetDomainCertificate = BcGet("GetDomainCertificate", "/?domaincertificate",
                                          kBucketGetDomainCertificateResult, &kBucketGetDomainCertificateOptions);
const OpDef kDeleteDomainCertificate =
    BcDelete("DeleteDomainCertificate", "/?domaincertificate", &kBucketGetDomainCertificateOptions);
const OpDef kPutEncryption = BcPut("PutEncryption", "/?encryption", kBucketPutEncryptionOptions);
const OpDef kGetEncryption = BcGet("GetEncryption", "/?encryption", kBucketPutEncryptionOptions);
const OpDef kDeleteEncryption = BcDelete("DeleteEncryption", "/?encryption");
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
  OpDef op = BcGet("ListInventoryConfigurations", "/?inventory&continuation-token=%s", kListBucketInventoryConfigResult);
  op.argNames = {"token"};
  op.escapes = {&escId};
  return op;
}
const OpDef kListInventoryConfigurationsFrom = BcNextInventoryPage();
const OpDef kPostInventory = BcWithId(OpDef{.name = "PostInventory", .facade = "Bucket", .method = "POST",
                                            .path = "/?inventory&id=%s", .body = BodyKind::Xml,
                                            .bodyRecord = &kBucketPostInventoryOptions});
const OpDef kGetLifecycle = BcGet("GetLifecycle", "/?lifecycle", kBucketPutLifecycleOptions, &kBucketGetLifecycleOptions);
const OpDef kPutLifecycle =
    BcPut("PutLifecycle", "/?lifecycle", kBucketPutLifecycleOptions, &kBucketPutLifecycleOptions);
const OpDef kDeleteLifecycle = BcDelete("DeleteLifecycle", "/?lifecycle", &kBucketGetLifecycleOptions);
const OpDef kPutLogging = BcPut("PutLogging", "/?logging", kBucketPutLoggingOptions);
const OpDef kGetLogging = BcGet("GetLogging", "/?logging", kBucketPutLoggingOptions);
const OpDef kPutObjectLockConfiguration =
    BcPut("PutObjectLockConfiguration", "/?object-lock", kBucketPutObjectLockOptions);
const OpDef kGetObjectLockConfiguration =
    BcGet("GetObjectLockConfiguration", "/?object-lock", kBucketPutObjectLockOptions);
const OpDef kGetRetention{.name = "GetRetention", .facade = "Object", .method = "GET", .path = "<key>?retention",
                          .argNames = {"key"}, .options = &kObjectGetRetentionOptions, .result = ResultKind::Xml,
                          .resultRecord = &kObjectPutRetentionOptions};
const OpDef kPutRetention{.name = "PutRetention", .facade = "Object", .method = "PUT", .path = "<key>?retention",
                          .argNames = {"key"}, .body = BodyKind::Xml, .bodyRecord = &kObjectPutRetentionOptions};
const OpDef kPutOrigin = BcPut("PutOrigin", "/?origin", kBucketPutOriginOptions);
const OpDef kGetOrigin = BcGet("GetOrigin", "/?origin", kBucketPutOriginOptions);
const OpDef kDeleteOrigin = BcDelete("DeleteOrigin", "/?origin");
const OpDef kPutPolicy{.name = "PutPolicy", .facade = "Bucket", .method = "PUT", .path = "/?policy",
                       .body = BodyKind::Json, .bodyRecord = &kBucketPutPolicyOptions, .headers = &kcommonHeader,
                       .retry = false};
const OpDef kGetPolicy{.name = "GetPolicy", .facade = "Bucket", .method = "GET", .path = "/?policy",
                       .result = ResultKind::Json, .resultRecord = &kBucketPutPolicyOptions};
const OpDef kDeletePolicy = BcDelete("DeletePolicy", "/?policy");
const OpDef kPutReferer = BcPut("PutReferer", "/?referer", kBucketPutRefererOptions);
const OpDef kGetReferer = BcGet("GetReferer", "/?referer", kBucketPutRefererOptions);
const OpDef kDeleteReferer{.name = "DeleteReferer", .facade = "Bucket", .method = "PUT", .path = "/?referer",
                           .headers = &kBucketDeleteRefererHeader};
const OpDef kPutBucketReplication = BcPut("PutBucketReplication", "/?replication", kPutBucketReplicationOptions);
const OpDef kGetBucketReplication = BcGet("GetBucketReplication", "/?replication", kPutBucketReplicationOptions);
const OpDef kDeleteBucketReplication = BcDelete("DeleteBucketReplication", "/?replication");
const OpDef kGetTagging = BcGet("GetTagging", "/?tagging", kBucketPutTaggingOptions);
const OpDef kPutTagging = BcPut("PutTagging", "/?tagging", kBucketPutTaggingOptions);
const OpDef kDeleteTagging = BcDelete("DeleteTagging", "/?tagging");
const OpDef kPutVersioning = BcPut("PutVersioning", "/?versioning", kBucketPutVersionOptions);
const OpDef kGetVersioning = BcGet("GetVersioning", "/?versioning", kBucketPutVersionOptions);
const OpDef kPutWebsite = BcPut("PutWebsite", "/?website", kBucketPutWebsiteOptions);
const OpDef kGetWebsite = BcGet("GetWebsite", "/?website", kBucketPutWebsiteOptions);
const OpDef kDeleteWebsite = BcDelete("DeleteWebsite", "/?website");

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
  InvokeArgs a;
  a.path = path;
  a.body = body;
  a.options = options;
  return a;
}
std::span<const std::string_view> BcOne(const std::string_view& arg) { return {&arg, 1}; }

cx_common::Status BcNeedId(const BucketPutIntelligentTieringOptions* opt) {
  if (opt == nullptr || opt->Id.empty()) return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument, "id is empty");
  return cx_common::Ok();
}

}  // namespace

std::span<const OpDef* const> BucketConfigOps() { return kBucketConfigOps; }

using BcCtx = cx_common::ContextPtr;
template <class R>
using BcReply = cx_common::Result<Reply<R>>;
using BcResp = cx_common::Result<ResponsePtr>;

BcReply<BucketGetCORSResult> BucketService::GetCORS(const BcCtx& ctx) const { return invokeFor<BucketGetCORSResult>(*client, ctx, kGetCORS, {}); }
BcResp BucketService::PutCORS(const BcCtx& ctx, const BucketPutCORSOptions* opt) const { return invoke(*client, ctx, kPutCORS, BcArgs({}, opt)); }
BcResp BucketService::DeleteCORS(const BcCtx& ctx) const { return invoke(*client, ctx, kDeleteCORS, {}); }
BcResp BucketService::PutDomain(const BcCtx& ctx, const BucketPutDomainOptions* opt) const { return invoke(*client, ctx, kPutDomain, BcArgs({}, opt)); }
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
  std::optional<BucketPutIntelligentTieringOptions> sent;
  if (opt != nullptr) {
    sent = *opt;
    if (sent->Transition) sent->Transition->RequestFrequent = 1;
  }
  const void* p = sent ? &*sent : nullptr;
  return invoke(*client, ctx, kPutIntelligentTiering, BcArgs({}, p, p));
}
BcReply<BucketGetIntelligentTieringResult> BucketService::GetIntelligentTiering(const BcCtx& ctx, const BucketGetIntelligentTieringOptions* opt) const { return invokeFor<BucketGetIntelligentTieringResult>(*client, ctx, kGetIntelligentTiering, BcArgs({}, nullptr, opt)); }
BcResp BucketService::PutIntelligentTieringV2(const BcCtx& ctx, const BucketPutIntelligentTieringOptions* opt) const {
  if (auto st = BcNeedId(opt); !st) return cx_common::Fail(st.error());
  const std::string_view id = opt->Id;
  return invoke(*client, ctx, kPutIntelligentTieringV2, BcArgs(BcOne(id), opt, opt));
}
BcReply<BucketGetIntelligentTieringResult> BucketService::GetIntelligentTieringV2(const BcCtx& ctx, std::string_view id, const BucketGetIntelligentTieringOptions* opt) const { return invokeFor<BucketGetIntelligentTieringResult>(*client, ctx, kGetIntelligentTieringV2, BcArgs(BcOne(id), nullptr, opt)); }
BcReply<ListIntelligentTieringConfigurations> BucketService::ListIntelligentTiering(const BcCtx& ctx) const { return invokeFor<ListIntelligentTieringConfigurations>(*client, ctx, kListIntelligentTiering, {}); }
BcResp BucketService::DeleteIntelligentTiering(const BcCtx& ctx, std::string_view id) const { return invoke(*client, ctx, kDeleteIntelligentTiering, BcArgs(BcOne(id))); }
BcResp BucketService::PutInventory(const BcCtx& ctx, std::string_view id, const BucketPutInventoryOptions* opt) const { return invoke(*client, ctx, kPutInventory, BcArgs(BcOne(id), opt)); }
BcReply<BucketGetInventoryResult> BucketService::GetInventory(const BcCtx& ctx, std::string_view id) const { return invokeFor<BucketGetInventoryResult>(*client, ctx, kGetInventory, BcArgs(BcOne(id))); }
BcResp BucketService::DeleteInventory(const BcCtx& ctx, std::string_view id) const { return invoke(*client, ctx, kDeleteInventory, BcArgs(BcOne(id))); }
BcReply<ListBucketInventoryConfigResult> BucketService::ListInventoryConfigurations(const BcCtx& ctx, std::string_view token) const {
  if (token.empty()) return invokeFor<ListBucketInventoryConfigResult>(*client, ctx, kListInventoryConfigurations, {});
  return invokeFor<ListBucketInventoryConfigResult>(*client, ctx, kListInventoryConfigurationsFrom, BcArgs(BcOne(token)));
}
BcResp BucketService::PostInventory(const BcCtx& ctx, std::string_view id, const BucketPostInventoryOptions* opt) const { return invoke(*client, ctx, kPostInventory, BcArgs(BcOne(id), opt)); }
BcReply<BucketGetLifecycleResult> BucketService::GetLifecycle(const BcCtx& ctx, const BucketGetLifecycleOptions* opt) const { return invokeFor<BucketGetLifecycleResult>(*client, ctx, kGetLifecycle, BcArgs({}, nullptr, opt)); }
BcResp BucketService::PutLifecycle(const BcCtx& ctx, const BucketPutLifecycleOptions* opt) const { return invoke(*client, ctx, kPutLifecycle, BcArgs({}, opt, opt)); }
BcResp BucketService::DeleteLifecycle(const BcCtx& ctx, const BucketDeleteLifecycleOptions* opt) const { return invoke(*client, ctx, kDeleteLifecycle, BcArgs({}, nullptr, opt)); }
BcResp BucketService::PutLogging(const BcCtx& ctx, const BucketPutLoggingOptions* opt) const { return invoke(*client, ctx, kPutLogging, BcArgs({}, opt)); }
BcReply<BucketGetLoggingResult> BucketService::GetLogging(const BcCtx& ctx) const { return invokeFor<BucketGetLoggingResult>(*client, ctx, kGetLogging, {}); }
BcResp BucketService::PutObjectLockConfiguration(const BcCtx& ctx, const BucketPutObjectLockOptions* opt) const { return invoke(*client, ctx, kPutObjectLockConfiguration, BcArgs({}, opt)); }
BcReply<BucketGetObjectLockResult> BucketService::GetObjectLockConfiguration(const BcCtx& ctx) const { return invokeFor<BucketGetObjectLockResult>(*client, ctx, kGetObjectLockConfiguration, {}); }
BcReply<ObjectGetRetentionResult> ObjectService::GetRetention(const BcCtx& ctx, std::string_view key, const ObjectGetRetentionOptions* opt) const { return invokeFor<ObjectGetRetentionResult>(*client, ctx, kGetRetention, BcArgs(BcOne(key), nullptr, opt)); }
BcResp ObjectService::PutRetention(const BcCtx& ctx, std::string_view key, const ObjectPutRetentionOptions* opt) const { return invoke(*client, ctx, kPutRetention, BcArgs(BcOne(key), opt)); }
// A document the origin code refuses to write ends the call before anything is sent.
BcResp BucketService::PutOrigin(const BcCtx& ctx, const BucketPutOriginOptions* opt) const {
  if (opt != nullptr) {
    if (auto x = WriteOriginConfiguration(*opt); !x) return cx_common::Fail(std::move(x.error()));
  }
  return invoke(*client, ctx, kPutOrigin, BcArgs({}, opt));
}
BcReply<BucketGetOriginResult> BucketService::GetOrigin(const BcCtx& ctx) const { return invokeFor<BucketGetOriginResult>(*client, ctx, kGetOrigin, {}); }
BcResp BucketService::DeleteOrigin(const BcCtx& ctx) const { return invoke(*client, ctx, kDeleteOrigin, {}); }
// One attempt (the text goes as a stream), its length announced.
BcResp BucketService::PutPolicy(const BcCtx& ctx, const BucketPutPolicyOptions* opt) const {
  commonHeader h;
  if (opt != nullptr) {
    auto text = rec::WriteJson(kBucketPutPolicyOptions, opt);
    if (!text) return cx_common::Fail(std::move(text.error()));
    h.ContentLength = static_cast<int64_t>(text->size());
  }
  InvokeArgs a = BcArgs({}, opt);
  a.headers = &h;
  return invoke(*client, ctx, kPutPolicy, a);
}
BcReply<BucketGetPolicyResult> BucketService::GetPolicy(const BcCtx& ctx) const { return invokeFor<BucketGetPolicyResult>(*client, ctx, kGetPolicy, {}); }
BcResp BucketService::DeletePolicy(const BcCtx& ctx) const { return invoke(*client, ctx, kDeletePolicy, {}); }
BcResp BucketService::PutReferer(const BcCtx& ctx, const BucketPutRefererOptions* opt) const { return invoke(*client, ctx, kPutReferer, BcArgs({}, opt)); }
BcReply<BucketGetRefererResult> BucketService::GetReferer(const BcCtx& ctx) const { return invokeFor<BucketGetRefererResult>(*client, ctx, kGetReferer, {}); }
BcResp BucketService::DeleteReferer(const BcCtx& ctx) const {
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

#undef BC_REC
#undef BC_F

}  // namespace trelkit
