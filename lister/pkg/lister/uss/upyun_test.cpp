/*
 * Checks the two authorization header schemes against known answers, so a change in what is
 * signed, or in its order, shows up as a different signature.
 */
#include "lister/pkg/lister/uss/upyun.h"

#include <gtest/gtest.h>

namespace lister::lister::uss {
namespace {

TEST(UssSigner, PublishedKnownAnswers) {
  // Checked on its own first, because the signatures below take this digest as their key material;
  // if it is wrong, they all fail.
  EXPECT_EQ(md5Str("password123"), "485b1cf8e53c6e6817e2ed202bff9cf5");
  const std::string digest = md5Str("password123");
  const std::string date = "Wed, 09 Nov 2016 14:26:58 GMT";
  struct Case {
    UnifiedAuthConfig in;
    std::string want;
  };
  // The cases share operator, digest and date and differ in method, path and last field.
  for (const Case& c : std::vector<Case>{
           {{"PUT", "/upyun-temp/demo.jpg", date, "", "7ac66c0f148de9519b8bd264312c4d64"}, "YUaAZX+WNAcJdNGHS5SBlITME5A="},
           {{"POST", "/pretreatment/", date, "", "a2d75510f7ec654cc24cfa2b5a5a8182"}, "6KGqGX4tFwqnCdSndEmGQsR1jQU="},
           {{"POST", "/upyun_notify_url", date, "", "ed091459198a814d549701dab1dc4880"}, "3x6z6M9U2Ugi1FxLPhQldiXFzAc="},
       }) {
    EXPECT_EQ(MakeUnifiedAuth("operator123", digest, c.in), "UpYun operator123:" + c.want) << c.in.Uri;
  }
  // The older scheme's published example: MD5 of the parts and the password digest.
  EXPECT_EQ(MakeRESTAuth("op", md5Str("password"), {"GET", "/bucket/sub", "Wed, 29 Oct 2014 02:26:58 GMT", "0"}),
            "UpYun op:03db45e2904663c5c9305a9c6ed62af3");
}

}  // namespace
}  // namespace lister::lister::uss
