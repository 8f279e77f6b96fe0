#include "framework/cx_common/secret.h"

#include <gtest/gtest.h>

TEST(SecretTest, NamesThatHoldSecrets) {
  const std::pair<const char*, bool> cases[] = {
      {"SrcSecretKey", true},   {"DstSecretKey", true},     {"src_secret_key", true}, {"TmpSecretKey", true},
      {"SessionToken", true},   {"Token", true},            {"X-HVN-Token", true},    {"Authorization", true},
      {"password", true},       {"DB_PASSWD", true},        {"pwd", true},            {"sk", true},
      {"AccessKeySecret", true}, {"clientSecret", true},    {"privateKey", true},     {"credentials", true},
      {"Cookie", true},         {"SrcSecretId", false},     {"AccessKeyId", false},   {"SecretIdList", false},
      {"applicationName", false}, {"TokenBucketSize", false}, {"skip", false},        {"desk", false},
  };
  for (const auto& [name, secret] : cases) EXPECT_EQ(cx_common::IsSecretName(name), secret) << name;
  EXPECT_EQ(cx_common::MaskIfSecret("SrcSecretKey", "abc"), "******");
  EXPECT_EQ(cx_common::MaskIfSecret("SrcSecretKey", ""), "******");
  EXPECT_EQ(cx_common::MaskIfSecret("SrcSecretId", "AKID1"), "AKID1");
}
