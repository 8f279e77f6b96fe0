/*
 * Tests host names and URL texts against the host shapes of the storage service, and joins the
 * same labels into a bucket URL. The public matchers strip the parts that are optional for them, a
 * scheme in front or a port at the end, and pass the rest to the helpers in the unnamed namespace.
 * Some helpers work backwards from the domain and so need the text to end there;
 * KindAndDomainAtStart works forwards and accepts anything after the domain. All comparisons are
 * case-sensitive, so a host with upper-case letters in its domain does not match.
 */
#include "trelkit/hosts.h"

#include <array>
#include <initializer_list>

// The host patterns are matched by hand rather than with a regular-expression engine: they run
// for every request, and each has one way to match (labels never contain "."), so a direct scan
// is exact and cheap.
namespace trelkit {
namespace {

bool IsLowerDigitHyphen(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }
bool IsRegionChar(char c) { return (c >= 'a' && c <= 'z') || c == '-' || c == '1'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

constexpr std::array<std::string_view, 2> kDomains = {kClassicDomain, kNewerDomain};
// The file label is left out because it is followed directly by the domain, while these labels
// need a region in between.
constexpr std::array<std::string_view, 4> kKinds = {kStorageLabel, kInternalStorageLabel, kWebsiteLabel,
                                                    kDataProcessingLabel};

std::string_view SkipScheme(std::string_view s) {
  if (s.starts_with("http://")) return s.substr(7);
  if (s.starts_with("https://")) return s.substr(8);
  return s;
}

// The text with a trailing ":digits" removed, when it has one.
std::optional<std::string_view> WithoutPort(std::string_view s) {
  // Only the last colon counts. "a:80" gives "a", while "a:" and "a:8x" give nothing, so the
  // callers' second attempt fails instead of matching a half-written port.
  const size_t colon = s.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == s.size()) return std::nullopt;
  for (size_t i = colon + 1; i < s.size(); ++i)
    if (!IsDigit(s[i])) return std::nullopt;
  return s.substr(0, colon);
}

bool EndsWithDotDomain(std::string_view s, std::string_view* rest = nullptr) {
  for (auto d : kDomains) {
    // The text must be strictly longer than the domain, which keeps the index of the preceding
    // character from wrapping below zero. Requiring "." there rejects a longer name that merely
    // ends in the same letters. With only "." in front, the test passes and rest is empty.
    if (s.size() > d.size() && s.ends_with(d) && s[s.size() - d.size() - 1] == '.') {
      if (rest != nullptr) *rest = s.substr(0, s.size() - d.size() - 1);
      return true;
    }
  }
  return false;
}

// "<name>-<digits>" where the name is one or more of [a-z0-9-].
bool IsBucketLabel(std::string_view s) {
  size_t digits = 0;
  while (digits < s.size() && IsDigit(s[s.size() - 1 - digits])) ++digits;
  // For "my-125" three digits are counted, the length 6 is at least 5, and the character before
  // the digits is "-". "-125" fails on length because the name would be empty. The length test
  // must stay ahead of the index, which would wrap for a text of digits alone.
  if (digits == 0 || s.size() < digits + 2 || s[s.size() - digits - 1] != '-') return false;
  for (char c : s)
    if (!IsLowerDigitHyphen(c)) return false;
  return true;
}

// At the start of `s`: a kind label, ".", a region, or the file label; then "." and a public
// domain (anything may follow).
bool KindAndDomainAtStart(std::string_view s) {
  size_t pos = 0;
  const size_t dot = s.find('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view label = s.substr(0, dot);
  // The label is everything up to the first ".", compared whole, so "vb-internal" is not taken for
  // "vb".
  if (label == kFileLabel) {
    pos = dot + 1;
  } else {
    bool kind = false;
    for (auto k : kKinds) kind |= label == k;
    if (!kind) return false;
    size_t end = dot + 1;
    while (end < s.size() && IsRegionChar(s[end])) ++end;
    // The region needs at least one character and must be ended by "."; with "vb.ab2." the scan
    // stops at "2" and the match fails.
    if (end == dot + 1 || end >= s.size() || s[end] != '.') return false;
    pos = end + 1;
  }
  for (auto d : kDomains)
    if (s.substr(pos).starts_with(d)) return true;
  return false;
}

bool DomainSuffixNoPort(std::string_view s) { return EndsWithDotDomain(s); }

bool BucketDomainNoPort(std::string_view s) {
  std::string_view labels;
  if (!EndsWithDotDomain(s, &labels) || labels.empty()) return false;
  size_t start = 0;
  while (true) {
    const size_t dot = labels.find('.', start);
    const std::string_view label = labels.substr(start, dot == std::string_view::npos ? dot : dot - start);
    // Rejects a leading, doubled or trailing ".". For labels "a." the second round starts at the
    // end of the text, where substr still gives an empty view.
    if (label.empty()) return false;
    for (char c : label)
      if (!IsLowerDigitHyphen(c)) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// "...<bucket label>.<storage label>.<region>.<classic domain>".
bool SwitchHostNoPort(std::string_view s) {
  // Peels the host from the right: domain, region, storage label, then the end of the bucket
  // label. Each step relies on the previous one having removed its own ".".
  const std::string_view classic = kClassicDomain;
  if (s.size() <= classic.size() || !s.ends_with(classic) || s[s.size() - classic.size() - 1] != '.') return false;
  std::string_view rest = s.substr(0, s.size() - classic.size() - 1);
  const size_t dot = rest.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view region = rest.substr(dot + 1);
  if (region.empty()) return false;
  for (char c : region)
    if (!IsRegionChar(c)) return false;
  rest = rest.substr(0, dot);
  if (rest.size() <= kStorageLabel.size() || !rest.ends_with(kStorageLabel) ||
      rest[rest.size() - kStorageLabel.size() - 1] != '.')
    return false;
  rest.remove_suffix(kStorageLabel.size() + 1);
  // Only the tail must be a bucket label: anything may come before it.
  size_t digits = 0;
  while (digits < rest.size() && IsDigit(rest[rest.size() - 1 - digits])) ++digits;
  // For "x_y-125" this passes: three digits, "-" before them, and "y" before that. The "_" is not
  // looked at.
  return digits > 0 && rest.size() >= digits + 2 && rest[rest.size() - digits - 1] == '-' &&
         IsLowerDigitHyphen(rest[rest.size() - digits - 2]);
}

}  // namespace

// The scheme is passed without "://". The pieces are joined as given, neither checked nor escaped.
std::string BucketURLText(std::string_view scheme, std::string_view bucket, std::string_view region) {
  std::string out;
  for (std::string_view part : {scheme, std::string_view("://"), bucket, std::string_view("."), kStorageLabel,
                                std::string_view("."), region, std::string_view("."), kClassicDomain})
    out.append(part);
  return out;
}

namespace hosts {

bool MatchDomainSuffix(std::string_view text) {
  if (DomainSuffixNoPort(text)) return true;
  auto bare = WithoutPort(text);
  return bare && DomainSuffixNoPort(*bare);
}

bool MatchBucketDomainChecker(std::string_view text) {
  text = SkipScheme(text);
  if (BucketDomainNoPort(text)) return true;
  auto bare = WithoutPort(text);
  return bare && BucketDomainNoPort(*bare);
}

bool MatchHostSuffix(std::string_view text) {
  // Tries every offset, so the match may begin in the middle of a label and text may stand on both
  // sides of it.
  for (size_t i = 0; i < text.size(); ++i)
    if (KindAndDomainAtStart(text.substr(i))) return true;
  return false;
}

bool MatchHostPrefix(std::string_view text) {
  text = SkipScheme(text);
  if (KindAndDomainAtStart(text)) return true;
  const size_t dot = text.find('.');
  // Reached when the text does not open with a kind label. A bucket label holds no ".", so the
  // first one must end it.
  return dot != std::string_view::npos && IsBucketLabel(text.substr(0, dot)) &&
         KindAndDomainAtStart(text.substr(dot + 1));
}

bool MatchMetadataSearchHost(std::string_view text) {
  text = SkipScheme(text);
  const size_t dot = text.find('.');
  // A "." at position 0 would mean an empty account label, which the digit loop alone would let
  // through.
  if (dot == std::string_view::npos || dot == 0) return false;
  for (size_t i = 0; i < dot; ++i)
    if (!IsDigit(text[i])) return false;
  return KindAndDomainAtStart(text.substr(dot + 1));
}

// Takes a bare host name: no port is removed, so one with ":80" fails at the domain test.
bool MatchInternalHost(std::string_view host_name) {
  const std::string_view newer = kNewerDomain;
  if (host_name.size() <= newer.size() || !host_name.ends_with(newer) ||
      host_name[host_name.size() - newer.size() - 1] != '.')
    return false;
  std::string_view rest = host_name.substr(0, host_name.size() - newer.size() - 1);
  const size_t dot = rest.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == rest.size()) return false;
  for (char c : rest.substr(dot + 1))
    if (!IsRegionChar(c)) return false;
  // Nothing is required before the internal label, so the endpoint matches with or without a
  // bucket.
  return rest.substr(0, dot).ends_with(kInternalStorageLabel);
}

bool MatchSwitchHost(std::string_view host) {
  if (SwitchHostNoPort(host)) return true;
  auto bare = WithoutPort(host);
  return bare && SwitchHostNoPort(*bare);
}

bool MatchBucketName(std::string_view bucket) { return IsBucketLabel(bucket); }

}  // namespace hosts
}  // namespace trelkit
