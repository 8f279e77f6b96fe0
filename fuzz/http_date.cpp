// The date texts of answers: Last-Modified, Date and Expires headers as the HTTP date reader
// takes them (its three forms), the RFC 1123 readers with a zone name or a numeric zone, and the
// worker's rewritings of a Last-Modified (the S3 members' "... UTC" form and the KS3 Expires
// form). The RFC 3339 reader that listings use is held to its writer as well.
//
// What must hold: a refused text has an error naming it; a time read back from what the project
// writes of it (FormatHTTPDate, FormatRFC3339) is the same time, to the second for the HTTP form
// and to the nanosecond for RFC 3339 in UTC (to the minute of the zone offset in the local zone); the rewritten forms exist exactly when the date reads.
// The process runs in a zone with daylight saving, so that zone names meet the local zone's rules.
#include <chrono>
#include <cstdlib>
#include <string>

#include "framework/cx_common/date.h"
#include "fuzz/fuzz.h"
#include "worker/pkg/transfer/ks3/ks3.h"
#include "worker/pkg/transfer/s3/member.h"

namespace {

using cx_common::WallTime;

WallTime Seconds(WallTime t) { return std::chrono::floor<std::chrono::seconds>(t); }

// What FormatHTTPDate writes of `t` reads back as `t` to the second, by every reader that takes
// the form.
void ExpectHTTPRoundTrip(WallTime t) {
  const std::string text = cx_common::FormatHTTPDate(t);
  auto back = cx_common::ParseHTTPDate(text);
  if (!back) std::fprintf(stderr, "fuzz: %s\n", back.error().Text().c_str());
  FUZZ_EXPECT(back.has_value() && *back == Seconds(t));
  auto rfc1123 = cx_common::ParseRFC1123(text);
  FUZZ_EXPECT(rfc1123.has_value() && *rfc1123 == Seconds(t));
  FUZZ_EXPECT(cx_common::FormatHTTPDate(*back) == text);
}

void ExpectRefusalText(const cx_common::Result<WallTime>& r) {
  if (!r) FUZZ_EXPECT(!r.error().Text().empty());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("TZ", "America/New_York", 1);
  cx_common::ResetLocalZone();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = cx_fuzz::Text(data, size);

  auto http = cx_common::ParseHTTPDate(text);
  ExpectRefusalText(http);
  if (http) ExpectHTTPRoundTrip(*http);

  auto lm = worker::transfer::s3::LastModifiedUTC(text);
  auto expires = worker::transfer::ks3::ExpiresForm(text);
  FUZZ_EXPECT(lm.has_value() == http.has_value() && expires.has_value() == http.has_value());
  if (lm) {
    FUZZ_EXPECT(lm->ends_with(" UTC"));
    auto back = cx_common::ParseRFC1123(*lm);
    FUZZ_EXPECT(back.has_value() && *back == Seconds(*http));
  }
  if (expires) FUZZ_EXPECT(expires->ends_with(" +0000 UTC"));

  for (auto parse : {&cx_common::ParseRFC1123, &cx_common::ParseRFC1123Z}) {
    auto t = parse(text);
    ExpectRefusalText(t);
    if (t) ExpectHTTPRoundTrip(*t);
  }

  for (auto parse : {&cx_common::ParseRFC3339, &cx_common::ParseISO8601}) {
    auto t = parse(text);
    ExpectRefusalText(t);
    if (!t) continue;
    for (auto zone : {cx_common::Zone::kUTC, cx_common::Zone::kLocal}) {
      const std::string again =
          cx_common::FormatRFC3339(*t, {.zone = zone, .fraction = cx_common::RFC3339Style::Fraction::kNanos});
      auto back = cx_common::ParseRFC3339(again);
      if (!back) std::fprintf(stderr, "fuzz: %s\n", back.error().Text().c_str());
      FUZZ_EXPECT(back.has_value());
      // An offset is written to the minute: a local zone's offset of old (New York's -4:56:02
      // before 1883) loses its seconds, as RFC 3339 has no place for them.
      const auto off = *back - *t;
      FUZZ_EXPECT(zone == cx_common::Zone::kUTC ? off.count() == 0 : off < std::chrono::minutes(1) && off > -std::chrono::minutes(1));
    }
  }
  return 0;
}
