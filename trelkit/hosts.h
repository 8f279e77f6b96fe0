// Host names of the storage service, and the pattern tests that base URLs and request URLs must
// pass. The tables are built once, on first use, and only read afterwards: safe for concurrent
// use.
//
// A bucket host is "<bucket>-<account id>.<kind label>.<region>.<public domain>"; a region is
// made of lower-case letters, "-" and the digit 1.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace trelkit {

// The two public DNS domains: the classic one and the newer one that a host switch moves to.
inline constexpr std::string_view kClassicDomain = "vabocloud.com";
inline constexpr std::string_view kNewerDomain = "vabo-cloud.net";
// Kind labels of endpoints; each is followed by "." and a region. The file label stands alone.
inline constexpr std::string_view kStorageLabel = "vb";
inline constexpr std::string_view kInternalStorageLabel = "vb-internal";
inline constexpr std::string_view kWebsiteLabel = "vb-website";
inline constexpr std::string_view kDataProcessingLabel = "ximo";
inline constexpr std::string_view kFileLabel = "file";
// Acceleration endpoints keep their domain on a host switch.
inline constexpr std::string_view kAccelerateSuffix = "accelerate.vabocloud.com";
// Service-level endpoint used when a client is given none.
inline constexpr std::string_view kDefaultServiceURL = "http://service.vabocloud.com";

// "https://" + bucket + "." + storage label + "." + region + "." + classic domain.
std::string BucketURLText(std::string_view scheme, std::string_view bucket, std::string_view region);

namespace hosts {

// The whole text ends with "." and a public domain, optionally ":" and digits.
bool MatchDomainSuffix(std::string_view text);
// Optional scheme, then labels of [a-z0-9-] each followed by ".", a public domain, optional port.
bool MatchBucketDomainChecker(std::string_view text);
// The text contains a kind label with "." and a region, or the file label, then "." and a
// public domain.
bool MatchHostSuffix(std::string_view text);
// The text begins with an optional scheme, an optional bucket label and ".", then a kind label
// with region or the file label, "." and a public domain.
bool MatchHostPrefix(std::string_view text);
// As MatchHostPrefix with a required all-digit account label instead of the bucket label.
bool MatchMetadataSearchHost(std::string_view text);
// A host name ending with the internal-storage label, a region and the newer domain.
bool MatchInternalHost(std::string_view host_name);
// A host ending with a bucket label, the storage label, a region and the classic domain,
// optionally ":" and digits.
bool MatchSwitchHost(std::string_view host);
// "^[a-z0-9-]+-[0-9]+$"
bool MatchBucketName(std::string_view bucket);

}  // namespace hosts
}  // namespace trelkit
