#include "framework/cx_common/secret.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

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
  // Answers are remembered per thread: asked again after thousands of other names have pushed
  // them out or collided with them, and in other threads, every name gets the same verdict.
  // Names that differ in one character or in length only must not share an answer.
  for (int i = 0; i < 5000; ++i) (void)cx_common::IsSecretName("field" + std::to_string(i));
  for (int pass = 0; pass < 2; ++pass) {
    for (const auto& [name, secret] : cases) EXPECT_EQ(cx_common::IsSecretName(name), secret) << name << " pass " << pass;
  }
  EXPECT_TRUE(cx_common::IsSecretName("sk"));
  EXPECT_FALSE(cx_common::IsSecretName("s"));
  EXPECT_FALSE(cx_common::IsSecretName("sk1"));
  EXPECT_TRUE(cx_common::IsSecretName(std::string(60, 'a') + "Token"));  // longer than a slot holds
  EXPECT_FALSE(cx_common::IsSecretName(""));
  std::thread other([&] {
    for (const auto& [name, secret] : cases) EXPECT_EQ(cx_common::IsSecretName(name), secret) << name << " other thread";
  });
  other.join();
  EXPECT_EQ(cx_common::MaskIfSecret("SrcSecretKey", "abc"), "******");
  EXPECT_EQ(cx_common::MaskIfSecret("SrcSecretKey", ""), "******");
  EXPECT_EQ(cx_common::MaskIfSecret("SrcSecretId", "AKID1"), "AKID1");
}
